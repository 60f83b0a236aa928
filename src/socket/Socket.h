// A blocking socket with bind, connect (with an optional time-out), listen, close and shutdown.
// Errors are kept as a text and logged; nothing throws. Destruction does not close the handle:
// the owner closes it or hands it on.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <string>

#include "socket/SockAddr.h"

namespace OrvelSocket {

// 0 when Winsock 2.2 was started for this module, else the WSAStartup error.
int WinsockStartupError();

// How long a caller that cancelled an overlapped operation waits for the cancellation to land.
constexpr DWORD kCancelLandsMs = 5000;

// Milliseconds left of timeoutMs counted from startTick (GetTickCount64); INFINITE stays so.
inline DWORD RemainingTime(DWORD timeoutMs, ULONGLONG startTick) {
    if (timeoutMs == INFINITE) {
        return INFINITE;
    }
    const ULONGLONG elapsed = ::GetTickCount64() - startTick;
    return elapsed >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - elapsed);
}

// Time-out of Socket::connect; with enabled 0 the connect waits without limit.
struct SocketTimeout {
    timeval time;
    int enabled;
};

class Socket {
public:
    // Unless noCreate is non-zero, creates an overlapped socket of the given family, type and
    // protocol; with noCreate set the handle stays 0.
    Socket(int type, int family, int noCreate, int protocol);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual bool bind(const SockAddr& address);
    // Connects and waits until the socket is writable, at most the time-out when enabled.
    virtual bool connect(const SockAddr& address, const SocketTimeout& timeout);
    // The provider's ConnectEx for this socket; null when it has none. Asked of the provider
    // once per address family for the stream sockets of protocol 0, the only ones the engine
    // connects this way (every such socket of a family gets the same provider).
    LPFN_CONNECTEX findConnectEx() const;
    // Binds the socket to its family's any-address, as an overlapped connect needs.
    bool bindAny();
    // The bounded connect of a socket already bound (bindAny), whether or not it is associated
    // with a completion port: one overlapped connectEx whose OVERLAPPED carries `event` with its
    // low bit set, so that it ends through the event alone and queues no packet. Ends, logs and
    // leaves the socket as connect with a time-out does; a connect that runs out of time is
    // cancelled first and ends with the error text "timed out".
    bool connectOverlapped(const SockAddr& address, DWORD timeoutMs, LPFN_CONNECTEX connectEx,
                           HANDLE event, OVERLAPPED* overlapped);
    virtual bool listen(int backlog);
    virtual bool close();
    virtual bool shutdown(int how);

    // Last error or status text.
    const std::string& getError() const { return m_error; }
    SOCKET getHandle() const { return m_handle; }
    int getType() const { return m_type; }
    int getFamily() const { return m_family; }
    const SockAddr& getAddress() const { return m_address; }

protected:
    // Stores text as the error text, or the thread's last error when text is empty, and logs it.
    void formatError(const char* text);

private:
    // Non-blocking connect bounded by the time-out; leaves the socket blocking again.
    bool connectWithTimeout(const SockAddr& address, const timeval& limit);
    bool setLinger();

    int m_type;
    int m_protocol;
    int m_noCreate;
    SOCKET m_handle;
    SockAddr m_address;
    std::string m_error;
    int m_family;
};

}  // namespace OrvelSocket
