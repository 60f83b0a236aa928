// The CONNECT exchange against scripted proxies (a loopback listener in the test) and against
// real ones: the NTLM test proxy and squid with Basic authentication, started by the test run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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
#include "tunnel/ProxyTunnel.h"

using OrvelSocket::CIOCPClientSocket;
using OrvelSocket::CIOPool;
using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;

using tunneltest::PeerPort;
using tunneltest::ReceiveHead;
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
    EXPECT_EQ(TRANSPORT_TCP, proxy_->GetTransportType());
    // The rest of the reply is drained (until two seconds of silence), within the exchange's
    // bound and room for a busy machine.
    EXPECT_LT(SecondsSince(start), 5.0 + 5.0);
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
    strcpy(settings_.password, "s3cret:pw");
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
    } cases[] = {
        {"ntlm", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
         false, 803, PROXY_AUTH_NTLM, L"get_proxy_authenticate finished, method:3"},
        {"basic",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n",
         false, 802, PROXY_AUTH_BASIC, L"HTTP proxy authenticate 'realm=\"r\"'"},
        {"digest only",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\"\r\n"
         "Proxy-Authenticate: Negotiate\r\n\r\n",
         false, 802, PROXY_AUTH_NONE,
         L"HTTP proxy: do not recognize the authentication method required by proxy"},
        {"closed after the 407", "HTTP/1.1 407 Auth\r\n", true, 802, PROXY_AUTH_NONE,
         L"HTTP proxy: do not recognize the authentication method required by proxy"},
        {"no number", "HTTP/1.1 abc Nope\r\n\r\n", false, 802, PROXY_AUTH_NONE,
         L"HTTP proxy returned bad status"},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", false, 802, PROXY_AUTH_NONE,
         L"HTTP proxy returned bad status"},
        {"closed at once", "", true, 802, PROXY_AUTH_NONE, L"recv reply error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        settings_.authMethod = PROXY_AUTH_NONE;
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

TEST_F(ProxyTunnelTest, ATricklingProxyIsCutOffByTheDrainBound) {
    ScriptedPeer peer([](SOCKET s, std::string& heads) {
        heads += ReceiveHead(s);
        SendText(s, "HTTP/1.1 200 Connection established\r\n");
        for (int i = 0; i < 40; ++i) {
            if (send(s, "X-Trickle: 1\r\n", 14, 0) != 14) {
                return;
            }
            Sleep(500);
        }
    });
    Open(peer.port(), "gw", 443);
    testsupport::LogCapture log;
    auto start = Clock::now();
    EXPECT_TRUE(proxy_->Init());
    EXPECT_LT(SecondsSince(start), 14.0);
    EXPECT_EQ(0, settings_.lastDrain);
    EXPECT_TRUE(log.Contains(L"HTTP proxy: reply drain stopped after 10000 ms"));
    proxy_->Close();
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
        strcpy(settings_.password, "pw");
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
        strcpy(settings_.password, c.password);
        auto start = Clock::now();
        EXPECT_EQ(c.granted, proxy_->Init());
        EXPECT_LT(SecondsSince(start), 15.0);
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

}  // namespace
