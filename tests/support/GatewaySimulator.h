// Drives the gateway simulator (tools/gateway/gateway.py) from a test running under Wine: the
// test listens on a loopback port, starts the native simulator through Wine's start.exe /unix
// and takes its connection back as a JSON-line control channel. The simulator exits when that
// channel closes, so a test that ends (or dies) leaves no process behind.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef ORVEL_GATEWAY_SCRIPT
#error "ORVEL_GATEWAY_SCRIPT must name tools/gateway/gateway.py"
#endif
#ifndef ORVEL_PYTHON3
#define ORVEL_PYTHON3 "/usr/bin/python3"
#endif

namespace testsupport {

// Bytes from a hex text ("0a1B..."); stops at the first non-hex pair.
inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) {
            break;
        }
        out.push_back(static_cast<char>(value));
    }
    return out;
}

inline std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Text with JSON string escapes for quotes, backslashes and control characters.
inline std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The string value of the first "key" at or after from (simple values without escapes), or
// empty; *next (optional) receives the position after it.
inline std::string JsonField(const std::string& json, const std::string& key, size_t from = 0,
                             size_t* next = nullptr) {
    const std::string pattern = "\"" + key + "\": ";
    size_t at = json.find(pattern, from);
    if (at == std::string::npos) {
        return std::string();
    }
    at += pattern.size();
    size_t end;
    std::string value;
    if (json[at] == '"') {
        end = json.find('"', at + 1);
        value = json.substr(at + 1, end - at - 1);
        ++end;
    } else {
        end = json.find_first_of(",}]", at);
        value = json.substr(at, end - at);
    }
    if (next != nullptr) {
        *next = end;
    }
    return value;
}

// One connection as the simulator logged it.
struct SimConnection {
    std::string probe;                  // the probe record's bytes, empty when none came
    std::string firstRecord;            // the first record the client sent
    std::string tlsVersion;             // "TLSv1.2", ... or "null" before the handshake ended
    std::vector<std::string> requests;  // each request's bytes
    std::string clientCert;             // subject of a client certificate, "null" when none
    std::string connect;                // the CONNECT head an intercepting listener answered
    std::string error;                  // how the simulator's side failed, empty when it did not
    long long hostileCase = -1;         // the number of the hostile reply it got, -1 when none
    double seconds = 0;                 // from accept to close (to now while it is open)
    bool closed = false;
};

// One reply of a hostile run: these bytes inside TLS or (belowTls) on the socket below it, and
// the test's number for it, which the simulator logs with the connection that got it.
struct HostileReply {
    std::string bytes;
    bool belowTls = false;
    unsigned long long caseNumber = 0;
};

class GatewaySimulator {
public:
    GatewaySimulator() = default;
    ~GatewaySimulator() { Stop(); }
    GatewaySimulator(const GatewaySimulator&) = delete;
    GatewaySimulator& operator=(const GatewaySimulator&) = delete;

    // Starts the simulator and waits (at most 30 s) for its control connection.
    bool Start() {
        SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::closesocket(listener);
            return false;
        }
        wchar_t command[1024];
        std::swprintf(command, 1024,
                      L"C:\\windows\\system32\\start.exe /unix %hs %hs --control 127.0.0.1:%u",
                      ORVEL_PYTHON3, ORVEL_GATEWAY_SCRIPT, ntohs(address.sin_port));
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &startup, &process)) {
            ::closesocket(listener);
            return false;
        }
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        timeval wait = {30, 0};
        if (::select(0, &ready, nullptr, nullptr, &wait) == 1) {
            control_ = ::accept(listener, nullptr, nullptr);
        }
        ::closesocket(listener);
        if (control_ == INVALID_SOCKET) {
            return false;
        }
        DWORD timeout = 60000;
        ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                     sizeof(timeout));
        return true;
    }

    // Closing the control channel ends the simulator.
    void Stop() {
        if (control_ != INVALID_SOCKET) {
            ::shutdown(control_, SD_BOTH);
            ::closesocket(control_);
            control_ = INVALID_SOCKET;
        }
    }

    // Sends one JSON command and returns the reply line (empty on failure).
    std::string Command(const std::string& json) {
        const std::string line = json + "\n";
        if (::send(control_, line.data(), static_cast<int>(line.size()), 0) !=
            static_cast<int>(line.size())) {
            return std::string();
        }
        // The simulator answers each command with one line and sends nothing unasked, so a
        // chunk never runs past the reply's end. Reading in chunks matters: a log of a few
        // hundred connections is a megabyte, and one receive per byte takes minutes under Wine.
        std::string reply;
        char chunk[16384];
        for (;;) {
            const int got = ::recv(control_, chunk, sizeof(chunk), 0);
            if (got <= 0) {
                return std::string();
            }
            reply.append(chunk, static_cast<size_t>(got));
            if (reply.back() == '\n') {
                reply.pop_back();
                return reply;
            }
        }
    }

    // A new TLS listener; options are the JSON members after "cmd" (e.g. "\"tls\": \"1.0\"").
    // Returns its port, 0 on failure.
    uint16_t Listen(const std::string& options = std::string()) {
        const std::string reply =
            Command("{\"cmd\": \"listen\"" + (options.empty() ? "" : ", " + options) + "}");
        return static_cast<uint16_t>(std::atoi(JsonField(reply, "port").c_str()));
    }

    // A TLS 1.2 gateway whose session service takes cookie (idle 600 s, life 3600 s): the portal
    // tests' usual gateway. Its port, 0 on failure.
    uint16_t ListenPortalGateway(const std::string& cookie) {
        return Listen("\"tls\": \"1.2\", \"session\": {\"cookie\": \"" + cookie +
                      "\", \"idle\": 600, \"life\": 3600}");
    }

    // Appends scripted replies (a JSON array) for the next requests on the port.
    bool Script(uint16_t port, const std::string& actions) {
        const std::string reply =
            Command("{\"cmd\": \"script\", \"port\": " + std::to_string(port) +
                    ", \"actions\": " + actions + "}");
        return reply.find("\"ok\"") != std::string::npos;
    }

    // The next requests on the port get these replies, one each, and then their connection is
    // closed (the simulator waits for the client's close). Requests for the operations in
    // soundOperations (a JSON array, empty: leave as it was) are answered by the session service
    // meanwhile.
    bool Hostile(uint16_t port, const std::vector<HostileReply>& replies,
                 const std::string& soundOperations = std::string()) {
        std::string command =
            "{\"cmd\": \"hostile\", \"port\": " + std::to_string(port) + ", \"replies\": [";
        for (const HostileReply& reply : replies) {
            command += std::string(&reply != replies.data() ? ", " : "") + "{\"" +
                       (reply.belowTls ? "raw" : "tls") + "\": \"" + ToHex(reply.bytes) +
                       "\", \"case\": " + std::to_string(reply.caseNumber) + "}";
        }
        command += "]";
        if (!soundOperations.empty()) {
            command += ", \"sound\": " + soundOperations;
        }
        return Command(command + "}").find("\"ok\"") != std::string::npos;
    }

    // The connections the listener has seen, oldest first. A listener on another loopback
    // address than 127.0.0.1 (its "host" when it was made) is named by that address too.
    std::vector<SimConnection> Log(uint16_t port, const std::string& host = "127.0.0.1") {
        const std::string reply = Command("{\"cmd\": \"log\", \"port\": " + std::to_string(port) +
                                          ", \"host\": " + JsonQuote(host) + "}");
        std::vector<SimConnection> connections;
        size_t at = reply.find("{\"probe\"");
        while (at != std::string::npos) {
            const size_t end = reply.find("{\"probe\"", at + 1);
            const std::string one = reply.substr(at, end == std::string::npos ? end : end - at);
            SimConnection connection;
            connection.probe = FromHex(JsonField(one, "probe"));
            connection.firstRecord = FromHex(JsonField(one, "first_record"));
            connection.tlsVersion = JsonField(one, "tls_version");
            connection.clientCert = JsonField(one, "commonName");
            connection.connect = FromHex(JsonField(one, "connect"));
            connection.error = JsonField(one, "error");
            if (connection.error == "null") {
                connection.error.clear();
            }
            const std::string hostileCase = JsonField(one, "case");
            if (!hostileCase.empty() && hostileCase != "null") {
                connection.hostileCase = std::atoll(hostileCase.c_str());
            }
            connection.seconds = std::atof(JsonField(one, "seconds").c_str());
            connection.closed = JsonField(one, "closed") == "true";
            const size_t list = one.find("\"requests\": [");
            const size_t listEnd = one.find(']', list);
            size_t pos = list + 13;
            while (list != std::string::npos && pos < listEnd) {
                const size_t open = one.find('"', pos);
                if (open == std::string::npos || open > listEnd) {
                    break;
                }
                const size_t close = one.find('"', open + 1);
                connection.requests.push_back(FromHex(one.substr(open + 1, close - open - 1)));
                pos = close + 1;
            }
            connections.push_back(connection);
            at = end;
        }
        return connections;
    }

    // Restarts the listener's session clocks with these many seconds left (idle, life).
    bool Clock(uint16_t port, unsigned idle, unsigned life) {
        const std::string reply = Command("{\"cmd\": \"clock\", \"port\": " + std::to_string(port) +
                                          ", \"idle\": " + std::to_string(idle) +
                                          ", \"life\": " + std::to_string(life) + "}");
        return reply.find("\"ok\"") != std::string::npos;
    }

    // Every request the listener has seen, over all connections in order, as the path after
    // the session-extension base ("get-timeleft", "extend-life?exttime=30"); other paths whole.
    std::vector<std::string> Operations(uint16_t port, const std::string& host = "127.0.0.1") {
        static const std::string kBase = "/prx/000/http/localhost/sessionext/";
        std::vector<std::string> operations;
        for (const SimConnection& connection : Log(port, host)) {
            for (const std::string& request : connection.requests) {
                const size_t start = request.find(' ') + 1;
                std::string path = request.substr(start, request.find(' ', start) - start);
                if (path.compare(0, kBase.size(), kBase) == 0) {
                    path.erase(0, kBase.size());
                }
                operations.push_back(path);
            }
        }
        return operations;
    }

    // Later connections to the port are served with this certificate (Unix paths, as MakeCerts
    // lists them).
    bool SetCert(uint16_t port, const std::string& cert, const std::string& key) {
        const std::string reply =
            Command("{\"cmd\": \"set_cert\", \"port\": " + std::to_string(port) + ", \"cert\": \"" +
                    cert + "\", \"key\": \"" + key + "\"}");
        return reply.find("\"ok\"") != std::string::npos;
    }

    // Certificates made with openssl for the test (JSON array of {"cn", "issuer", "tag"}); the
    // reply lists "cert", "key" (Unix paths), "der" (hex) and, for issued ones, "ca_der".
    std::string MakeCerts(const std::string& specs) {
        return Command("{\"cmd\": \"make_certs\", \"certs\": " + specs + "}");
    }

private:
    SOCKET control_ = INVALID_SOCKET;
};

}  // namespace testsupport
