#include "socket/Socket.h"

#include <cstdio>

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
    : m_type(type), m_noCreate(noCreate), m_handle(0), m_family(family) {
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

// A blocking connect cannot be bounded in time, so the socket is switched to non-blocking mode
// for the connect and waited on with select. A failed connect shows up in the exception set.
bool Socket::connectWithTimeout(const SockAddr& address, const timeval& limit) {
    u_long nonBlocking = 1;
    if (::ioctlsocket(m_handle, FIONBIO, &nonBlocking) != 0) {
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
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(m_handle, &writable);
        FD_SET(m_handle, &failed);
        timeval wait = limit;
        ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready == SOCKET_ERROR) {
            selectError = ::WSAGetLastError();
        } else if (ready > 0) {
            int length = sizeof(socketError);
            if (::getsockopt(m_handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&socketError),
                             &length) != 0) {
                socketError = ::WSAGetLastError();
            } else if (socketError == 0 && FD_ISSET(m_handle, &failed)) {
                socketError = WSAECONNREFUSED;
            }
        }
    }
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
