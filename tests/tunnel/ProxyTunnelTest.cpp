// The CONNECT exchange against scripted proxies (a loopback listener in the test) and against
// real ones: the NTLM test proxy and squid with Basic authentication, started by the test run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "socket/CIOCPClientSocket.h"
#include "socket/CIOPool.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/SockAddr.h"
#include "support/RegistryValues.h"
#include "support/LogCapture.h"
#include "support/TunnelTestSupport.h"
#include "tunnel/CIOCPDataTransport.h"
#include "tunnel/CProxyDataTransport.h"
#include "tunnel/ProxyDigest.h"
#include "tunnel/ProxyTunnel.h"

using OrvelSocket::CIOCPClientSocket;
using OrvelSocket::CIOPool;
using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;

using tunneltest::ConnectLoopback;
using tunneltest::PeerPort;
using tunneltest::ReceiveHead;
using tunneltest::Relay;
using tunneltest::ScriptedPeer;
using tunneltest::SendText;

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads the request, answers with reply, then keeps the connection open until the client goes.
ScriptedPeer::Script Answer(const std::string& reply) {
    return [reply](SOCKET s, std::string& heads) {
        heads += ReceiveHead(s);
        SendText(s, reply);
        char c;
        while (recv(s, &c, 1, 0) == 1) {
        }
    };
}

// Reads the CONNECT request, grants it with reply, then echoes whatever comes through the
// tunnel (kept after the head) until the client goes.
ScriptedPeer::Script GrantThenEcho(const std::string& reply) {
    return [reply](SOCKET s, std::string& heads) {
        heads += ReceiveHead(s);
        SendText(s, reply);
        char bytes[512];
        int received = 0;
        while ((received = recv(s, bytes, sizeof(bytes), 0)) > 0) {
            heads.append(bytes, static_cast<size_t>(received));
            send(s, bytes, received, 0);
        }
    };
}

// Sends text through the tunnel and reads the echo back.
std::string EchoThrough(ITunnelDataTransport* transport, const std::string& text) {
    if (!transport->WriteSync(text.data(), text.size(), 5000)) {
        return "write failed";
    }
    std::string echoed;
    while (echoed.size() < text.size()) {
        CSocketIOBuffer* buffer = nullptr;
        if (!transport->ReadSync(text.size() - echoed.size(), &buffer, 5000)) {
            break;
        }
        echoed.append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
        buffer->Release();
    }
    return echoed;
}

class ProxyTunnelTest : public tunneltest::TcpTransportTest {
protected:
    void CloseTransports() override {
        if (proxy_) {
            proxy_->Close();
            proxy_->Release();
            proxy_ = nullptr;
        }
        TcpTransportTest::CloseTransports();
    }
    // The TCP transport to the proxy and the proxy transport over it, as the manager makes them.
    void Open(uint16_t proxyPort, const char* target, uint16_t targetPort) {
        OpenTcp(proxyPort);
        proxy_ = new CProxyDataTransport(tcp_, &settings_, target, targetPort);
    }

    CProxyDataTransport* proxy_ = nullptr;
    ProxyAuthRecord settings_;
};

TEST_F(ProxyTunnelTest, GrantedTunnelSendsTheRequestByteForByte) {
    ScriptedPeer peer(
        GrantThenEcho("HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n"));
    Open(peer.port(), "gw.example.test", 443);
    auto start = Clock::now();
    ASSERT_TRUE(proxy_->Init());
    EXPECT_EQ(0u, proxy_->GetError());
    EXPECT_EQ(PROXY_AUTH_NONE, settings_.authMethod);
    EXPECT_EQ(1, settings_.lastDrain);
    EXPECT_EQ(TRANSPORT_TCP, proxy_->GetTransportType());
    // The head ends at its empty line: nothing waits for the proxy to fall silent (the old
    // reader waited two seconds for silence).
    EXPECT_LT(SecondsSince(start), 1.5);
    // The granted tunnel carries bytes both ways, and nothing of the proxy's reply is left in
    // what the tunnel reads.
    const std::string hello = std::string("\x16\x03\x01 hello through the tunnel\r\n\r\n", 32);
    EXPECT_EQ(hello, EchoThrough(proxy_, hello));
    proxy_->Close();
    EXPECT_EQ(
        "CONNECT gw.example.test:443 HTTP/1.1\r\nUser-Agent: orvel client\r\n"
        "HOST: gw.example.test\r\n\r\n" +
            hello,
        peer.Heads());
}

TEST_F(ProxyTunnelTest, IPv6TargetGoesInBracketsAndBasicCredentialsAreSent) {
    ScriptedPeer peer(Answer("HTTP/1.0 200 OK\r\n\r\n"));
    Open(peer.port(), "::1", 8443);
    settings_.authMethod = PROXY_AUTH_BASIC;
    strcpy(settings_.user, "alice");
    settings_.password.Assign("s3cret:pw");
    testsupport::LogCapture log;
    EXPECT_TRUE(proxy_->Init());
    proxy_->Close();
    EXPECT_EQ(
        "CONNECT [::1]:8443 HTTP/1.1\r\nUser-Agent: orvel client\r\nHOST: [::1]\r\n"
        "Proxy-Authorization: Basic " +
            make_base64_string2(std::string("alice:s3cret:pw")) + "\r\n\r\n",
        peer.Heads());
    EXPECT_TRUE(log.Contains(L"Send to HTTP proxy: 'Proxy-Authorization: Basic *****'"));
    EXPECT_FALSE(log.Contains(L"YWxpY2U6czNjcmV0OnB3"));  // the Base64 of the credentials
    EXPECT_FALSE(log.Contains(L"s3cret"));
}

// What a 407 teaches, and the replies that end the exchange.
TEST_F(ProxyTunnelTest, RepliesThatAreNotAGrant) {
    struct Case {
        const char* name;
        const char* reply;
        bool closeAfter;
        uint32_t error;
        uint32_t learned;
        const wchar_t* logged;
        uint32_t sent;  // the scheme the CONNECT answers with
    } cases[] = {
        {"ntlm", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
         false, 803, PROXY_AUTH_NTLM, L"get_proxy_authenticate finished, method:3",
         PROXY_AUTH_NONE},
        {"basic",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
         false, 802, PROXY_AUTH_BASIC, L"HTTP proxy authenticate 'realm=\"r\"'", PROXY_AUTH_NONE},
        {"digest without a nonce, and negotiate",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\"\r\n"
         "Proxy-Authenticate: Negotiate\r\n\r\n",
         false, 802, PROXY_AUTH_NONE,
         L"HTTP proxy: do not recognize the authentication method required by proxy",
         PROXY_AUTH_NONE},
        {"digest", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest nonce=\"n\"\r\n\r\n", false,
         802, PROXY_AUTH_DIGEST, L"HTTP proxy authenticate 'nonce=\"n\"'", PROXY_AUTH_NONE},
        {"closed after the 407", "HTTP/1.1 407 Auth\r\n", true, 802, PROXY_AUTH_NONE,
         L"HTTP proxy: do not recognize the authentication method required by proxy",
         PROXY_AUTH_NONE},
        {"no number", "HTTP/1.1 abc Nope\r\n\r\n", false, 802, PROXY_AUTH_NONE,
         L"HTTP proxy returned bad status", PROXY_AUTH_NONE},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", false, 802, PROXY_AUTH_NONE,
         L"HTTP proxy returned bad status", PROXY_AUTH_NONE},
        {"closed at once", "", true, 802, PROXY_AUTH_NONE, L"recv reply error", PROXY_AUTH_NONE},
        // A proxy that no longer speaks NTLM names the scheme it wants now.
        {"basic for an ntlm negotiate",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
         false, 802, PROXY_AUTH_BASIC, L"HTTP proxy authenticate 'realm=\"r\"'", PROXY_AUTH_NTLM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        settings_.authMethod = c.sent;
        strcpy(settings_.user, "DOM\\bob");
        settings_.password.Assign("pw");
        const std::string reply = c.reply;
        const bool closeAfter = c.closeAfter;
        {
            ScriptedPeer peer([reply, closeAfter](SOCKET s, std::string& heads) {
                heads += ReceiveHead(s);
                SendText(s, reply);
                char ch;
                while (!closeAfter && recv(s, &ch, 1, 0) == 1) {
                }
            });
            Open(peer.port(), "gw", 443);
            auto start = Clock::now();
            EXPECT_FALSE(proxy_->Init());
            EXPECT_LT(SecondsSince(start), 5.0);
            EXPECT_EQ(c.error, proxy_->GetError());
            EXPECT_EQ(c.learned, settings_.authMethod);
            proxy_->Close();
        }
        EXPECT_TRUE(log.Contains(c.logged)) << "missing log text";
        CloseTransports();
    }
}

TEST_F(ProxyTunnelTest, AnNtlmChallengeThatDoesNotFitIsRefused) {
    struct Case {
        const char* name;
        std::string token;
    } cases[] = {
        {"longer than the line area", std::string(3000, 'A')},
        {"decodes past the token area", std::string(2040, 'A')},
        {"not Base64", "!!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.authMethod = PROXY_AUTH_NTLM;
        strcpy(settings_.user, "DOM\\bob");
        settings_.password.Assign("pw");
        const std::string reply = "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + c.token +
                                  "\r\nContent-Length: 0\r\n\r\n";
        {
            ScriptedPeer peer([reply](SOCKET s, std::string& heads) {
                heads += ReceiveHead(s);
                SendText(s, reply);
                heads += ReceiveHead(s);  // the phase-3 request, if one comes
            });
            Open(peer.port(), "gw", 443);
            EXPECT_FALSE(proxy_->Init());
            EXPECT_EQ(802u, proxy_->GetError());
            proxy_->Close();
            const std::string heads = peer.Heads();
            // Either no phase 3 at all, or one that carries no token.
            EXPECT_EQ(std::string::npos, heads.find("Proxy-Authorization: NTLM T", 100));
        }
        CloseTransports();
    }
}

// A loopback server that echoes what it receives: the gateway behind the proxy.
class EchoServer {
public:
    EchoServer() {
        listener_ = tunneltest::ListenLoopback(&port_);
        thread_ = std::thread([this] {
            SOCKET s = accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) {
                return;
            }
            char buffer[4096];
            int n;
            while ((n = recv(s, buffer, sizeof(buffer), 0)) > 0) {
                send(s, buffer, n, 0);
            }
            closesocket(s);
        });
    }
    ~EchoServer() {
        closesocket(listener_);
        thread_.join();
    }
    uint16_t port() const { return port_; }

private:
    SOCKET listener_;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Proxies that would hold the exchange: each step of it ends at its one deadline (the record's
// reply time-out, 10 s) or at the line cap, however the bytes come. The peers keep going far
// past those bounds.
TEST_F(ProxyTunnelTest, AHostileProxyIsCutAtTheStepsBound) {
    // Sends text one byte a second for up to two minutes.
    auto trickle = [](const std::string& start, const std::string& text) {
        return [start, text](SOCKET s, std::string& heads) {
            heads += ReceiveHead(s);
            SendText(s, start);
            for (size_t i = 0; i < 120; ++i) {
                if (send(s, text.data() + i % text.size(), 1, 0) != 1) {
                    return;
                }
                Sleep(1000);
            }
        };
    };
    // Sends the start, then the filler over and over, as fast as it is taken, up to 4 MiB.
    auto endless = [](const std::string& start, const std::string& filler) {
        return [start, filler](SOCKET s, std::string& heads) {
            heads += ReceiveHead(s);
            SendText(s, start);
            for (size_t sent = 0; sent < (4u << 20); sent += filler.size()) {
                if (send(s, filler.data(), static_cast<int>(filler.size()), 0) <= 0) {
                    return;
                }
            }
        };
    };
    struct Case {
        const char* name;
        ScriptedPeer::Script script;
        double atLeast;
        double below;
        const wchar_t* logged;
    } cases[] = {
        {"status line a byte a second", trickle("", "HTTP/1.1 200 Connection established\r\n\r\n"),
         9.5, 16.0, L"HTTP proxy: the reply took longer than 10000 ms"},
        {"head a byte a second after the status",
         trickle("HTTP/1.1 200 Connection established\r\n", "X-Trickle: 1\r\n"), 9.5, 16.0,
         L"HTTP proxy: the reply took longer than 10000 ms"},
        {"407 head a byte a second",
         trickle("HTTP/1.1 407 Auth\r\n", "Proxy-Authenticate: Basic realm=\"r\"\r\n"), 9.5, 16.0,
         L"HTTP proxy: the reply took longer than 10000 ms"},
        {"endless status line", endless("HTTP/1.1 200 ", std::string(1024, 'a')), 0.0, 5.0,
         L"HTTP proxy: a reply line is longer than 8192 bytes"},
        {"endless header line",
         endless("HTTP/1.1 200 Connection established\r\nX-Long: ", std::string(1024, 'a')), 0.0,
         5.0, L"HTTP proxy: a reply line is longer than 8192 bytes"},
        {"endless head", endless("HTTP/1.1 200 Connection established\r\n", "X-More: 1\r\n"), 0.0,
         5.0, L"HTTP proxy: no end of the reply head in 100 lines"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        settings_.authMethod = PROXY_AUTH_NONE;
        {
            ScriptedPeer peer(c.script);
            Open(peer.port(), "gw", 443);
            auto start = Clock::now();
            EXPECT_FALSE(proxy_->Init());
            const double took = SecondsSince(start);
            EXPECT_GE(took, c.atLeast);
            EXPECT_LT(took, c.below);
            EXPECT_EQ(802u, proxy_->GetError());
            CloseTransports();
        }
        EXPECT_TRUE(log.Contains(c.logged)) << "missing log text";
    }
}

// Heads read exactly to their end: extra header lines, a head in many small writes, bytes of the
// next layer in the same write as the head, and a 407 whose body announces itself without
// length and a close.
TEST_F(ProxyTunnelTest, AHeadIsReadExactlyToItsEnd) {
    // Echoes everything after the request head back, the tunnel's traffic.
    auto grantThenEcho = [](std::vector<std::string> pieces) {
        return [pieces](SOCKET s, std::string& heads) {
            heads += ReceiveHead(s);
            for (const std::string& piece : pieces) {
                SendText(s, piece);
                Sleep(2);
            }
            char buffer[256];
            int n;
            while ((n = recv(s, buffer, sizeof(buffer), 0)) > 0) {
                send(s, buffer, n, 0);
            }
        };
    };
    const std::string head =
        "HTTP/1.1 200 Connection established\r\nVia: 1.1 proxy\r\nX-Extra: a\r\n"
        "Proxy-Agent: test\r\n\r\n";
    std::vector<std::string> smallWrites;
    for (size_t i = 0; i < head.size(); i += 3) {
        smallWrites.push_back(head.substr(i, 3));
    }
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string first;  // what the proxy sent after the head, read first through the tunnel
    } cases[] = {
        {"extra header lines", {head}, ""},
        {"head in many small writes", smallWrites, ""},
        {"bytes after the head in the same write", {head + "EARLY"}, "EARLY"},
        {"bare line feeds", {"HTTP/1.0 200 OK\nX-A: b\n\nEARLY"}, "EARLY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.authMethod = PROXY_AUTH_NONE;
        ScriptedPeer peer(grantThenEcho(c.pieces));
        Open(peer.port(), "gw", 443);
        auto start = Clock::now();
        ASSERT_TRUE(proxy_->Init());
        EXPECT_LT(SecondsSince(start), 1.0);
        if (!c.first.empty()) {
            CSocketIOBuffer* early = nullptr;
            ASSERT_TRUE(proxy_->ReadSync(4096, &early, 5000));
            EXPECT_EQ(c.first, std::string(reinterpret_cast<const char*>(early->GetData()),
                                           early->GetUsed()));
            early->Release();
        }
        EXPECT_EQ("through the tunnel", EchoThrough(proxy_, "through the tunnel"));
        CloseTransports();
    }

    // A 407 with a body that runs until the proxy closes: the scheme is learned at once, without
    // waiting for the close, and the next attempt goes on a new connection.
    ScriptedPeer closing([](SOCKET s, std::string& heads) {
        heads += ReceiveHead(s);
        SendText(s,
                 "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
                 "Connection: close\r\n\r\n<html>denied</html>");
        char ch;
        while (recv(s, &ch, 1, 0) == 1) {  // the client's close ends the script
        }
    });
    Open(closing.port(), "gw", 443);
    auto start = Clock::now();
    EXPECT_FALSE(proxy_->Init());
    EXPECT_LT(SecondsSince(start), 1.0);
    EXPECT_EQ(802u, proxy_->GetError());
    EXPECT_EQ(PROXY_AUTH_BASIC, settings_.authMethod);
    EXPECT_EQ(0, settings_.lastDrain) << "the connection is not used again";
    CloseTransports();
}

// Real proxies: the NTLM test proxy and squid with Basic, each with right, wrong and no
// credentials. A grant carries bytes both ways; the password never reaches the log.
TEST_F(ProxyTunnelTest, RealProxiesGrantTheRightCredentialsOnly) {
    struct Case {
        const char* name;
        const char* peer;
        uint32_t method;
        const char* user;
        const char* password;
        bool granted;
        uint32_t error;
        const wchar_t* loggedLine;  // shows that the exchange was logged, credentials masked
    } cases[] = {
        {"ntlm right", "ntlm_proxy", PROXY_AUTH_NTLM, "TESTDOM\\proxyuser", "Pr0xy-Pass", true, 0,
         L"Send to HTTP proxy: 'Proxy-Authorization: NTLM *****'"},
        {"ntlm wrong", "ntlm_proxy", PROXY_AUTH_NTLM, "TESTDOM\\proxyuser", "Wr0ng-Pass", false,
         803, L"Send to HTTP proxy: 'Proxy-Authorization: NTLM *****'"},
        {"ntlm none", "ntlm_proxy", PROXY_AUTH_NONE, "", "", false, 803,
         L"No authentication method specified"},
        {"basic right", "squid_basic", PROXY_AUTH_BASIC, "alice", "Sq-Pass", true, 0,
         L"Send to HTTP proxy: 'Proxy-Authorization: Basic *****'"},
        {"basic wrong", "squid_basic", PROXY_AUTH_BASIC, "alice", "Wr0ng-Pass", false, 802,
         L"Send to HTTP proxy: 'Proxy-Authorization: Basic *****'"},
        {"basic none", "squid_basic", PROXY_AUTH_NONE, "", "", false, 802,
         L"No authentication method specified"},
        {"digest right", "squid_digest", PROXY_AUTH_DIGEST, "alice", "Dg-Pass", true, 0,
         L"Send to HTTP proxy: 'Proxy-Authorization: Digest *****'"},
        {"digest wrong", "squid_digest", PROXY_AUTH_DIGEST, "alice", "Wr0ng-Pass", false, 802,
         L"Send to HTTP proxy: 'Proxy-Authorization: Digest *****'"},
        {"digest none", "squid_digest", PROXY_AUTH_NONE, "", "", false, 802,
         L"No authentication method specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = PeerPort(c.peer);
        ASSERT_NE(0, port) << "the peer did not start";
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        EchoServer gateway;
        Open(port, "127.0.0.1", gateway.port());
        settings_.authMethod = c.method;
        strcpy(settings_.user, c.user);
        settings_.password.Assign(c.password);
        auto start = Clock::now();
        EXPECT_EQ(c.granted, proxy_->Init());
        // A grant returns as soon as its head has ended: far below the two seconds of silence
        // the exchange once waited for.
        EXPECT_LT(SecondsSince(start), c.granted ? 1.5 : 15.0);
        EXPECT_EQ(c.error, proxy_->GetError());
        if (c.granted) {
            EXPECT_EQ(PROXY_AUTH_NONE, settings_.authMethod);
            EXPECT_EQ("through the tunnel", EchoThrough(proxy_, "through the tunnel"));
        } else {
            EXPECT_NE(PROXY_AUTH_NONE, settings_.authMethod) << "the scheme the proxy wants";
        }
        proxy_->Close();
        if (c.password[0] != '\0') {
            const std::string password = c.password;
            EXPECT_FALSE(log.Contains(std::wstring(password.begin(), password.end())));
        }
        EXPECT_TRUE(log.Contains(c.loggedLine)) << "the capture saw the exchange";
        EXPECT_FALSE(log.Contains(L"Authorization: NTLM T"));
        EXPECT_FALSE(log.Contains(L"Authorization: Basic Y"));
        EXPECT_FALSE(log.Contains(L"response="));
        CloseTransports();
    }
}

// Reads a request head and answers it with each reply in turn, then keeps the connection open
// until the client goes.
ScriptedPeer::Script AnswerInTurn(const std::vector<std::string>& replies) {
    return [replies](SOCKET s, std::string& heads) {
        for (const std::string& reply : replies) {
            const std::string head = ReceiveHead(s);
            if (head.empty()) {
                return;
            }
            heads += head;
            SendText(s, reply);
        }
        char c;
        while (recv(s, &c, 1, 0) == 1) {
        }
    };
}

// The request heads a peer saw, one per entry.
std::vector<std::string> SplitHeads(const std::string& heads) {
    std::vector<std::string> split;
    size_t at = 0;
    for (size_t end = heads.find("\r\n\r\n"); end != std::string::npos;
         end = heads.find("\r\n\r\n", at)) {
        split.push_back(heads.substr(at, end + 4 - at));
        at = end + 4;
    }
    return split;
}

// The value of a parameter in a Digest answer line ("" when absent).
std::string DigestField(const std::string& head, const std::string& name) {
    const size_t line = head.find("Proxy-Authorization: Digest ");
    if (line == std::string::npos) {
        return std::string();
    }
    const std::string text = head.substr(line, head.find("\r\n", line) - line);
    const std::string quoted = ", " + name + "=\"";
    size_t at = text.find(quoted);
    if (at != std::string::npos) {
        at += quoted.size();
        return text.substr(at, text.find('"', at) - at);
    }
    at = text.find(", " + name + "=");
    if (at == std::string::npos) {
        return std::string();
    }
    at += name.size() + 3;
    return text.substr(at, text.find(',', at) - at);
}

std::string DigestRefusal(const std::string& parameters) {
    return "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"b\"\r\n"
           "Proxy-Authenticate: Digest realm=\"scripted\", " +
           parameters + "\r\nContent-Length: 5\r\n\r\ndeny!";
}

// A proxy that asks for SHA-256-sess (and Basic, which loses): the challenge is answered on the
// connection that brought it; a stale nonce is answered once more with the new nonce, without
// new credentials; any other refusal ends the exchange for the credential ladder.
TEST_F(ProxyTunnelTest, DigestChallengesAreAnsweredOnTheirConnection) {
    const std::string first =
        DigestRefusal("nonce=\"n1\", qop=\"auth\", algorithm=SHA-256-sess, opaque=\"op\"");
    const std::string stale = DigestRefusal(
        "nonce=\"n2\", qop=\"auth\", algorithm=SHA-256-sess, opaque=\"op\", stale=true");
    const std::string refused =
        DigestRefusal("nonce=\"n3\", qop=\"auth\", algorithm=SHA-256-sess, opaque=\"op\"");
    const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        bool granted;
        std::vector<const char*> answeredNonces;  // per request; "" for none
    } cases[] = {
        {"granted", {first, granted}, true, {"", "n1"}},
        {"stale, then granted", {first, stale, granted}, true, {"", "n1", "n2"}},
        {"refused", {first, refused}, false, {"", "n1"}},
        {"stale, then refused", {first, stale, refused}, false, {"", "n1", "n2"}},
        {"stale every time", {first, stale, stale, granted}, false, {"", "n1", "n2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        // The scheme remembered for this proxy, the credentials from the ladder.
        settings_.ClearChallenge();
        settings_.digestNonce.clear();
        settings_.digestNonceCount = 0;
        settings_.authMethod = PROXY_AUTH_DIGEST;
        strcpy(settings_.user, "alice");
        settings_.password.Assign("Sha-Pass");
        std::vector<std::string> heads;
        {
            ScriptedPeer peer(AnswerInTurn(c.replies));
            Open(peer.port(), "gw", 443);
            EXPECT_EQ(c.granted, proxy_->Init());
            EXPECT_EQ(c.granted ? 0u : 802u, proxy_->GetError());
            EXPECT_EQ(c.granted ? PROXY_AUTH_NONE : PROXY_AUTH_DIGEST, settings_.authMethod);
            proxy_->Close();
            heads = SplitHeads(peer.Heads());
        }
        CloseTransports();
        ASSERT_EQ(c.answeredNonces.size(), heads.size());
        std::string lastCnonce;
        for (size_t i = 0; i < heads.size(); ++i) {
            SCOPED_TRACE(heads[i]);
            EXPECT_EQ(0u, heads[i].find("CONNECT gw:443 HTTP/1.1\r\n"));
            EXPECT_EQ(c.answeredNonces[i], DigestField(heads[i], "nonce"));
            if (std::string(c.answeredNonces[i]).empty()) {
                continue;
            }
            EXPECT_EQ("SHA-256-sess", DigestField(heads[i], "algorithm"));
            EXPECT_EQ("gw:443", DigestField(heads[i], "uri"));
            EXPECT_EQ("op", DigestField(heads[i], "opaque"));
            EXPECT_EQ("00000001", DigestField(heads[i], "nc")) << "a new nonce counts from 1";
            const std::string cnonce = DigestField(heads[i], "cnonce");
            EXPECT_EQ(32u, cnonce.size());
            EXPECT_NE(lastCnonce, cnonce);
            lastCnonce = cnonce;
            // The response is the one for this challenge, method and uri.
            DigestChallenge challenge;
            ASSERT_TRUE(ParseDigestChallenge(
                "realm=\"scripted\", nonce=\"" + std::string(c.answeredNonces[i]) +
                    "\", qop=\"auth\", algorithm=SHA-256-sess, opaque=\"op\"",
                &challenge));
            SecretString expected;
            ASSERT_TRUE(BuildDigestAnswer(challenge, "alice", SecretString("Sha-Pass"), "CONNECT",
                                          "gw:443", cnonce, 1, &expected));
            EXPECT_NE(std::string::npos, heads[i].find(expected.c_str()));
        }
        EXPECT_EQ(heads.size() == 3, log.Contains(L"the Digest nonce is stale"));
        EXPECT_TRUE(log.Contains(L"Send to HTTP proxy: 'Proxy-Authorization: Digest *****'"));
        EXPECT_FALSE(log.Contains(L"response="));
        EXPECT_FALSE(log.Contains(L"Sha-Pass"));
    }
}

// squid's nonces expire after two seconds: once squid finds its nonce stale, the stored
// challenge's answer is refused with a new nonce, which is answered at once with the same
// credentials. No exchange fails, so no request would reach the credential dialog.
TEST_F(ProxyTunnelTest, AStaleSquidNonceIsAnsweredWithoutNewCredentials) {
    const uint16_t port = PeerPort("squid_digest");
    ASSERT_NE(0, port) << "the peer did not start";
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    strcpy(settings_.user, "alice");
    settings_.password.Assign("Dg-Pass");
    for (int exchange = 0; exchange < 4 && !log.Contains(L"the Digest nonce is stale");
         ++exchange) {
        SCOPED_TRACE(exchange);
        EchoServer gateway;
        Open(port, "127.0.0.1", gateway.port());
        // The same request's record: its scheme and the challenge it learned stay.
        settings_.authMethod = PROXY_AUTH_DIGEST;
        ASSERT_TRUE(proxy_->Init()) << proxy_->GetError();
        EXPECT_EQ("through the tunnel", EchoThrough(proxy_, "through the tunnel"));
        proxy_->Close();
        CloseTransports();
        if (exchange == 0) {
            ASSERT_TRUE(settings_.hasChallenge);
            // Past squid's nonce_max_duration in its whole seconds.
            Sleep(3500);
        }
    }
    EXPECT_TRUE(log.Contains(L"the Digest nonce is stale"));
    EXPECT_FALSE(log.Contains(L"Dg-Pass"));
    EXPECT_FALSE(log.Contains(L"response="));
}

// The NTLM test proxy's challenge, given a body of each kind by a relay in front of the proxy
// and sent in small pieces: the body is skipped exactly, the answer goes on the same connection,
// and the tunnel that follows works.
TEST_F(ProxyTunnelTest, AChallengeBodyOfEachKindIsSkipped) {
    const uint16_t ntlm = PeerPort("ntlm_proxy");
    ASSERT_NE(0, ntlm) << "the peer did not start";
    const std::string page = "<html>authenticate first</html>";
    struct Case {
        const char* name;
        std::string framing;
        std::string body;
    } cases[] = {
        {"content length", "Content-Length: " + std::to_string(page.size()) + "\r\n", page},
        {"chunked", "Transfer-Encoding: chunked\r\n",
         "6;x=1\r\n<html>\r\n19\r\nauthenticate first</html>\r\n0\r\nX-Trailer: 1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EchoServer gateway;
        const std::string framing = c.framing;
        const std::string body = c.body;
        ScriptedPeer relay([ntlm, framing, body](SOCKET client, std::string& heads) {
            SOCKET up = ConnectLoopback(ntlm);
            const std::string request = ReceiveHead(client);
            heads += request;
            SendText(up, request);
            std::string challenge = ReceiveHead(up);
            const size_t at = challenge.find("Content-Length: 0\r\n");
            if (at != std::string::npos) {
                challenge.replace(at, 19, framing);
            }
            const std::string reply = challenge + body;
            for (size_t i = 0; i < reply.size(); i += 7) {
                SendText(client, reply.substr(i, 7));
                Sleep(1);
            }
            Relay(client, up);
            closesocket(up);
        });
        Open(relay.port(), "127.0.0.1", gateway.port());
        settings_.authMethod = PROXY_AUTH_NTLM;
        strcpy(settings_.user, "TESTDOM\\proxyuser");
        settings_.password.Assign("Pr0xy-Pass");
        auto start = Clock::now();
        ASSERT_TRUE(proxy_->Init());
        EXPECT_LT(SecondsSince(start), 1.5);
        EXPECT_EQ(PROXY_AUTH_NONE, settings_.authMethod);
        EXPECT_EQ("through the tunnel", EchoThrough(proxy_, "through the tunnel"));
        CloseTransports();
    }
}

TEST(ProxyInUseRecord, IsWrittenAndCleared) {
    testsupport::SavedRegistryValues saved(HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy",
                                           {L"enabled", L"host", L"port"});
    RecordProxyInUse(true, "proxy.example.test", 3128);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy", 0, KEY_READ, &key));
    DWORD value = 0, size = sizeof(value);
    RegQueryValueExW(key, L"enabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    EXPECT_EQ(1u, value);
    size = sizeof(value);
    RegQueryValueExW(key, L"port", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    EXPECT_EQ(3128u, value);
    char host[64] = {};
    size = sizeof(host);
    RegQueryValueExA(key, "host", nullptr, nullptr, reinterpret_cast<BYTE*>(host), &size);
    EXPECT_STREQ("proxy.example.test", host);

    RecordProxyInUse(true, "", 3128);  // no host is no proxy
    size = sizeof(value);
    RegQueryValueExW(key, L"enabled", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    EXPECT_EQ(0u, value);
    size = sizeof(host);
    RegQueryValueExA(key, "host", nullptr, nullptr, reinterpret_cast<BYTE*>(host), &size);
    EXPECT_STREQ("", host);
    RegCloseKey(key);
}

// A record the key no longer holds, changed by someone else, is put right by the next request
// with the same road (which skips the write while the key holds it).
TEST(ProxyInUseRecord, ChangedRecordIsPutRightByTheNextRequest) {
    testsupport::SavedRegistryValues saved(HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy",
                                           {L"enabled", L"host", L"port"});
    // (Whether a request rewrote equal values cannot be seen here: this registry neither
    // notifies nor dates a write of the value already stored.)
    RecordProxyInUse(true, "proxy.example.test", 3128);
    RecordProxyInUse(true, "proxy.example.test", 3128);

    const struct {
        const char* name;
        void (*change)(testsupport::SavedRegistryValues&);
    } cases[] = {
        {"enabled changed", [](testsupport::SavedRegistryValues& s) { s.SetDword(L"enabled", 0); }},
        {"port changed", [](testsupport::SavedRegistryValues& s) { s.SetDword(L"port", 80); }},
        {"host deleted",
         [](testsupport::SavedRegistryValues& s) { RegDeleteValueW(s.key(), L"host"); }},
        {"host as text of another kind",
         [](testsupport::SavedRegistryValues& s) { s.SetDword(L"host", 1); }},
    };
    for (const auto& c : cases) {
        c.change(saved);
        RecordProxyInUse(true, "proxy.example.test", 3128);
        DWORD value = 0;
        DWORD size = sizeof(value);
        EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(saved.key(), L"enabled", nullptr, nullptr,
                                                  reinterpret_cast<BYTE*>(&value), &size));
        EXPECT_EQ(1u, value) << c.name;
        size = sizeof(value);
        RegQueryValueExW(saved.key(), L"port", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                         &size);
        EXPECT_EQ(3128u, value) << c.name;
        char host[64] = {};
        size = sizeof(host);
        RegQueryValueExA(saved.key(), "host", nullptr, nullptr, reinterpret_cast<BYTE*>(host),
                         &size);
        EXPECT_STREQ("proxy.example.test", host) << c.name;
    }
}

}  // namespace
