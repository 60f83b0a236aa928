// Shared helpers of the proxy tests: a small HTTP server for automatic proxy scripts on loopback,
// and the per-user proxy store files.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/INIFile.h"
#include "common/Utility.h"
#include "proxy/ProxyIniFile.h"

namespace proxytest {

// Binds s to a free port on 127.0.0.1 and returns that port.
inline uint16_t BindLoopback(SOCKET s) {
    // The zeroed sin_port lets the system choose a free port. getsockname then reads back the
    // chosen one in network byte order, hence ntohs.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Serves fixed bodies by path on 127.0.0.1 (one request per connection, Content-Length set);
// unknown paths get 404.
class ScriptServer {
public:
    // WSAStartup comes before the socket and is balanced by WSACleanup in the destructor. The
    // serving thread starts last, once the listener is bound and listening.
    ScriptServer() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        port_ = BindLoopback(listener_);
        ::listen(listener_, 16);
        thread_ = std::thread([this] { Serve(); });
    }
    // stop_ is set before the listener is closed. The close makes the blocked accept fail, and
    // Serve then sees stop_ and leaves its loop at once, so join returns.
    ~ScriptServer() {
        stop_ = true;
        ::closesocket(listener_);
        thread_.join();
        ::WSACleanup();
    }
    // Copying is deleted because the serving thread holds this and the object owns the listening
    // socket.
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    void Set(const std::string& path, const std::string& body) {
        std::lock_guard<std::mutex> guard(lock_);
        bodies_[path] = body;
    }
    // A PAC script whose FindProxyForURL returns answer.
    void SetAnswer(const std::string& path, const std::string& answer) {
        // The answer is placed between double quotes as it is. For example, SetAnswer("/a.pac",
        // "DIRECT") serves a script whose FindProxyForURL returns "DIRECT".
        Set(path, "function FindProxyForURL(url, host) { return \"" + answer + "\"; }\n");
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::wstring WideUrl(const std::string& path) const {
        const std::string url = Url(path);
        // Each char is widened to one wchar_t, which is enough for these ASCII URLs.
        return std::wstring(url.begin(), url.end());
    }
    // Counts every request read, whether its path was found or not, so tests can check that
    // nothing was fetched.
    int Requests() const { return requests_; }

private:
    void Serve() {
        while (!stop_) {
            SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) {
                continue;
            }
            // A five-second receive timeout keeps a client that never finishes its headers from
            // holding the single serving thread forever.
            DWORD timeout = 5000;
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout),
                         sizeof(timeout));
            std::string request;
            char buffer[2048];
            // Reads until the blank line that ends the headers, a closed or timed-out connection,
            // or 64 KiB; any request body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                const int got = ::recv(client, buffer, sizeof(buffer), 0);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(got));
            }
            ++requests_;
            // The path is the text between the first two spaces, so "GET /a.pac HTTP/1.1" gives
            // "/a.pac", and a query string stays part of it.
            const size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            std::string reply;
            {
                // The lock guards bodies_ against Set calls made from the test thread while a
                // request is being served.
                std::lock_guard<std::mutex> guard(lock_);
                auto found = bodies_.find(path);
                if (found != bodies_.end()) {
                    reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                        "Content-Length: " +
                        std::to_string(found->second.size()) + "\r\nConnection: close\r\n\r\n" +
                        found->second;
                } else {
                    reply =
                        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                }
            }
            ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
            ::shutdown(client, SD_SEND);
            ::closesocket(client);
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex lock_;
    std::map<std::string, std::string> bodies_;
    std::thread thread_;
};

// A loopback port with nobody listening on it.
inline uint16_t ClosedPort() {
    // WSAStartup and WSACleanup are reference counted, so this pair leaves a running
    // ScriptServer's own startup in place. Once the socket is closed, nothing listens on the
    // returned port.
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const uint16_t port = BindLoopback(s);
    ::closesocket(s);
    ::WSACleanup();
    return port;
}

// Removes the proxy store files of folder kinds 0 and 3.
inline void RemoveProxyStore() {
    // Deletes the three files in both folder kinds; for a missing file DeleteFileW just fails, and
    // that result is ignored.
    for (int kind : {0, 3}) {
        const std::wstring dir = GetCurrentUserProxyConfDir(kind);
        for (const wchar_t* name : {L"\\Proxy.ini", L"\\Proxy_backup.ini", L"\\ProxyAuto.pac"}) {
            ::DeleteFileW((dir + name).c_str());
        }
    }
}

inline std::wstring ReadProxyIni(const wchar_t* key, int kind = 0,
                                 const wchar_t* section = kOutsideProxySection) {
    INIFile ini(ProxyIniPath(kind));
    wchar_t value[4097] = {};
    // A missing key reads as the empty default, which is what the tests compare against.
    ini.GetString(section, key, value, 4096, L"");
    return value;
}

inline void WriteProxyIni(const std::map<std::wstring, std::wstring>& values, int kind = 0) {
    // Values go into kOutsideProxySection of the file for kind and are then saved. An empty map
    // still passes through EnsureProxyIni and Save, which the download test uses to leave a file
    // behind.
    EnsureProxyIni(kind, L"test: ");
    INIFile ini(ProxyIniPath(kind));
    for (const auto& entry : values) {
        ini.SetString(kOutsideProxySection, entry.first.c_str(), entry.second.c_str());
    }
    ini.Save();
}

}  // namespace proxytest
