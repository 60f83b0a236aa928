#include "socket/Socket.h"

#include <atomic>
#include <cstdio>

#include "common/Handle.h"
#include "common/Loglib.h"

namespace OrvelSocket {

namespace {

// Starts Winsock 2.2 when the module loads and releases it when the module unloads.
class WinsockStartup {
public:
    WinsockStartup() {
        WSADATA data;
        m_error = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (m_error != 0) {
            // WSAGetLastError is not usable before a successful start; the result is the error.
            ORVEL_LOGA(LOG_ERROR, "WSAStartup error %d", m_error);
        }
    }
    ~WinsockStartup() {
        if (m_error == 0) {
            ::WSACleanup();
        }
    }
    int error() const { return m_error; }

private:
    int m_error;
};

WinsockStartup g_winsockStartup;

}  // namespace

int WinsockStartupError() {
    return g_winsockStartup.error();
}

Socket::Socket(int type, int family, int noCreate, int protocol)
    : m_type(type), m_protocol(protocol), m_noCreate(noCreate), m_handle(0), m_family(family) {
    if (m_noCreate != 0) {
        return;
    }
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        formatError("");
        return;
    }
    m_handle = s;
}

Socket::~Socket() = default;

void Socket::formatError(const char* text) {
    const DWORD lastError = ::GetLastError();
    if (text != nullptr && text[0] != '\0') {
        m_error = text;
    } else {
        char buf[96];
        std::snprintf(buf, sizeof(buf), "%s:%d",
                      "Socket::formatError;GetLastError:", static_cast<int>(lastError));
        m_error = buf;
    }
    ORVEL_LOGA(LOG_ERROR, "error %s\n", m_error.c_str());
}

bool Socket::bind(const SockAddr& address) {
    if (!address.isValid()) {
        formatError(address.getError().c_str());
        return false;
    }
    if (::bind(m_handle, address.getSockAddr(), address.getSockAddrLength()) != 0) {
        formatError("");
        return false;
    }
    m_address = address;
    return true;
}

bool Socket::setLinger() {
    linger lingerOption = {};
    lingerOption.l_onoff = 1;
    lingerOption.l_linger = 1;
    if (::setsockopt(m_handle, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOption),
                     sizeof(lingerOption)) != 0) {
        formatError("");
        return false;
    }
    return true;
}

bool Socket::connect(const SockAddr& address, const SocketTimeout& timeout) {
    if (!address.isValid()) {
        formatError(address.getError().c_str());
        return false;
    }
    if (timeout.enabled != 0) {
        return connectWithTimeout(address, timeout.time);
    }
    const bool connected =
        ::connect(m_handle, address.getSockAddr(), address.getSockAddrLength()) == 0;
    if (!connected && ::WSAGetLastError() != WSAEINPROGRESS) {
        formatError("");
        return false;
    }
    m_address = address;
    // A blocking connect that returned 0 is complete; only one still in progress is waited for.
    if (!connected) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(m_handle, &writable);
        int ready = ::select(0, nullptr, &writable, nullptr, nullptr);
        if (ready == SOCKET_ERROR) {
            formatError("");
            return false;
        }
        if (ready == 0) {
            formatError("timed out");
            return false;
        }
    }
    return setLinger();
}

namespace {

// The limit in whole milliseconds, a part of one rounded up, so that a short limit still waits.
DWORD Milliseconds(const timeval& limit) {
    const unsigned long long ms = static_cast<unsigned long long>(limit.tv_sec) * 1000 +
                                  (static_cast<unsigned long long>(limit.tv_usec) + 999) / 1000;
    return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

}  // namespace

// A blocking connect cannot be bounded in time, so the connect is made non-blocking by asking
// for its completion as an event (FD_CONNECT), which is waited for within the limit and carries
// the connect's own result. (Waiting with select costs several milliseconds per connect under
// some Winsock implementations; the event wait costs what a blocking connect does.) The socket is
// blocking again afterwards.
bool Socket::connectWithTimeout(const SockAddr& address, const timeval& limit) {
    // A Winsock event is an ordinary manual-reset event object.
    UniqueHandle connected(::WSACreateEvent());
    if (!connected || ::WSAEventSelect(m_handle, connected.get(), FD_CONNECT) != 0) {
        formatError("");
        return false;
    }
    int rc = ::connect(m_handle, address.getSockAddr(), address.getSockAddrLength());
    int connectError = rc == 0 ? 0 : ::WSAGetLastError();
    int ready = 0;
    int selectError = 0;
    int socketError = 0;
    bool pending = rc == 0 || connectError == WSAEWOULDBLOCK || connectError == WSAEINPROGRESS;
    if (pending) {
        m_address = address;
        const DWORD waited =
            rc == 0 ? WAIT_OBJECT_0 : ::WaitForSingleObject(connected.get(), Milliseconds(limit));
        if (waited == WAIT_OBJECT_0) {
            ready = 1;
            WSANETWORKEVENTS events = {};
            if (rc != 0) {
                if (::WSAEnumNetworkEvents(m_handle, connected.get(), &events) != 0) {
                    socketError = ::WSAGetLastError();
                } else if (events.lNetworkEvents & FD_CONNECT) {
                    socketError = events.iErrorCode[FD_CONNECT_BIT];
                }
            }
        } else if (waited == WAIT_FAILED) {
            ready = SOCKET_ERROR;
            selectError = static_cast<int>(::GetLastError());
        }
    }
    // Ends the event association, which also keeps the socket non-blocking until FIONBIO below.
    ::WSAEventSelect(m_handle, nullptr, 0);
    u_long blocking = 0;
    ::ioctlsocket(m_handle, FIONBIO, &blocking);

    if (!pending) {
        ::WSASetLastError(connectError);
        formatError("");
        return false;
    }
    if (ready == SOCKET_ERROR) {
        ::WSASetLastError(selectError);
        formatError("");
        return false;
    }
    if (ready == 0) {
        formatError("timed out");
        return false;
    }
    if (socketError != 0) {
        ::WSASetLastError(socketError);
        formatError("");
        return false;
    }
    return setLinger();
}

bool Socket::bindAny() {
    sockaddr_storage any = {};
    any.ss_family = static_cast<ADDRESS_FAMILY>(m_family);
    const int length = m_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(m_handle, reinterpret_cast<const sockaddr*>(&any), length) != 0) {
        formatError("");
        return false;
    }
    return true;
}

LPFN_CONNECTEX Socket::findConnectEx() const {
    // Found pointers, by family: IPv4, IPv6.
    static std::atomic<LPFN_CONNECTEX> found[2];
    std::atomic<LPFN_CONNECTEX>* cached = nullptr;
    if (m_type == SOCK_STREAM && m_protocol == 0 && (m_family == AF_INET || m_family == AF_INET6)) {
        cached = &found[m_family == AF_INET6 ? 1 : 0];
        if (const LPFN_CONNECTEX known = cached->load()) {
            return known;
        }
    }
    LPFN_CONNECTEX connectEx = nullptr;
    GUID id = WSAID_CONNECTEX;
    DWORD size = 0;
    if (::WSAIoctl(m_handle, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &connectEx,
                   sizeof(connectEx), &size, nullptr, nullptr) != 0) {
        return nullptr;
    }
    if (cached != nullptr && connectEx != nullptr) {
        cached->store(connectEx);
    }
    return connectEx;
}

bool Socket::connectOverlapped(const SockAddr& address, DWORD timeoutMs, LPFN_CONNECTEX connectEx,
                               HANDLE event, OVERLAPPED* overlapped) {
    if (!address.isValid()) {
        formatError(address.getError().c_str());
        return false;
    }
    const ULONGLONG start = ::GetTickCount64();
    *overlapped = OVERLAPPED();
    // With its low bit set the event alone reports the end: no packet reaches the port's workers.
    overlapped->hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
    DWORD sent = 0;
    if (!connectEx(m_handle, address.getSockAddr(), address.getSockAddrLength(), nullptr, 0, &sent,
                   overlapped) &&
        ::WSAGetLastError() != WSA_IO_PENDING) {
        formatError("");
        return false;
    }
    m_address = address;
    while (!HasOverlappedIoCompleted(overlapped) &&
           ::WaitForSingleObject(event, RemainingTime(timeoutMs, start)) == WAIT_OBJECT_0) {
    }
    bool timedOut = false;
    if (!HasOverlappedIoCompleted(overlapped)) {
        timedOut = true;
        ::CancelIoEx(reinterpret_cast<HANDLE>(m_handle), overlapped);
        // The cancel lands at once; the bound only keeps a broken provider from holding us.
        const ULONGLONG cancelled = ::GetTickCount64();
        while (!HasOverlappedIoCompleted(overlapped) &&
               ::WaitForSingleObject(event, RemainingTime(kCancelLandsMs, cancelled)) ==
                   WAIT_OBJECT_0) {
        }
    }
    DWORD bytes = 0;
    DWORD flags = 0;
    if (HasOverlappedIoCompleted(overlapped) &&
        ::WSAGetOverlappedResult(m_handle, overlapped, &bytes, FALSE, &flags)) {
        // Without the update, shutdown and the address queries fail on the connected socket.
        if (::setsockopt(m_handle, SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0) != 0) {
            formatError("");
            return false;
        }
        return setLinger();
    }
    if (timedOut) {
        formatError("timed out");
        return false;
    }
    formatError("");
    return false;
}

bool Socket::listen(int backlog) {
    if (::listen(m_handle, backlog) != 0) {
        formatError("");
        return false;
    }
    return true;
}

bool Socket::close() {
    if (m_handle == 0 && m_noCreate == 0) {
        return true;
    }
    if (::closesocket(m_handle) != 0) {
        formatError("");
        return false;
    }
    m_handle = 0;
    formatError("connection closed");
    return true;
}

bool Socket::shutdown(int how) {
    if ((m_handle != 0 || m_noCreate != 0) && ::shutdown(m_handle, how) != 0) {
        formatError("");
        return false;
    }
    formatError("connection shut down");
    return true;
}

}  // namespace OrvelSocket
