// The portal exchange over the TCP transport against a gateway played by a test thread: request
// text, reply heads split across reads, bodies, redirects and hostile replies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "portal/DownLoaderManager.h"
#include "portal/HttpHeads.h"
#include "socket/CIOPool.h"
#include "socket/SockAddr.h"
#include "support/LogCapture.h"
#include "support/TunnelTestSupport.h"
#include "tunnel/CIOCPDataTransport.h"

using OrvelSocket::CIOPool;
using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;
using tunneltest::ReceiveHead;
using tunneltest::ScriptedPeer;
using tunneltest::SendText;

namespace {

using Clock = std::chrono::steady_clock;

// Checks how portal requests are built, how reply heads are read and how DownLoadWeb behaves
// against a ScriptedPeer over the TCP transport. The text-only tests call BuildPortalRequest,
// BuildRedirectRequest and ReplyHead directly. Each exchange test starts a peer, runs its script
// on a socket, connects tcp_ to the peer's port and calls DownLoadWeb once. It then closes the
// transport and reads what the peer recorded. Closing first lets a script that is still waiting on
// the socket see the connection end and return. Every exchange must finish under the 12 s bound
// (checked with 5 s of slack), and the failure cases are checked through the log line they write.
TEST(PortalRequest, TextByteForByte) {
    // Each case pairs a stored cookie with the Cookie line the request should carry.
    // ";RIZuzezadudo=true" is added only when the cookie does not already hold that name in some
    // letter case. An empty cookie still gets the separator.
    struct Case {
        const char* cookie;
        const char* expectedCookieLine;
    } cases[] = {
        {"TQsession=abc", "Cookie: TQsession=abc;RIZuzezadudo=true\r\n"},
        {"TQsession=abc;rizuzezadudo=1", "Cookie: TQsession=abc;rizuzezadudo=1\r\n"},
        {"RIZUZEZADUDO=x", "Cookie: RIZUZEZADUDO=x\r\n"},
        {"", "Cookie: ;RIZuzezadudo=true\r\n"},
    };
    for (const Case& c : cases) {
        // The request text is the request line, then Host, then Connection: Keep-Alive, then
        // Cookie, each ending in CRLF, then a blank line.
        EXPECT_EQ(std::string("GET /prx/000/http/localhost/sessionext/get-timeleft HTTP/1.1\r\n"
                              "Host: gw.example.test\r\nConnection: Keep-Alive\r\n") +
                      c.expectedCookieLine + "\r\n",
                  BuildPortalRequest("/prx/000/http/localhost/sessionext/get-timeleft",
                                     "gw.example.test", c.cookie));
    }
}

TEST(PortalRequest, RedirectKeepsPathsAndTakesOnlyTheSessionCookie) {
    // The original request is parsed back from its own text, so the redirect is built from what
    // was actually sent.
    RequestHead request;
    request.SetText(BuildPortalRequest("/prx/000/http/localhost/sessionext/warning-time",
                                       "localhost", "TQsession=old; other=1")
                        .c_str());
    EXPECT_EQ("/prx/000/http/localhost/sessionext/warning-time", request.Path());
    EXPECT_EQ(0, request.Method());
    // The Location rules: a relative path is used as it is. An absolute URL on the request's own
    // host, even on another port, is cut down to path and query. An absolute URL on a host that
    // only starts like it ("localhost.evil") stays whole. A TQsession Set-Cookie replaces the
    // whole cookie with its name=value up to ';' or the end of the line.
    struct Case {
        const char* name;
        const char* reply;
        const char* expectedLine;
        const char* expectedCookie;
    } cases[] = {
        {"relative path naming the host",
         "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/x\r\n\r\n",
         "GET /prx/000/http/localhost/x HTTP/1.1\r\n", "TQsession=old; other=1;RIZuzezadudo=true"},
        {"absolute location on the gateway",
         "HTTP/1.1 301 Moved\r\nLocation: https://localhost:8443/a?b=c\r\n\r\n",
         "GET /a?b=c HTTP/1.1\r\n", "TQsession=old; other=1;RIZuzezadudo=true"},
        {"absolute location elsewhere",
         "HTTP/1.1 302 Found\r\nLocation: https://localhost.evil/a\r\n\r\n",
         "GET https://localhost.evil/a HTTP/1.1\r\n", "TQsession=old; other=1;RIZuzezadudo=true"},
        {"new session cookie",
         "HTTP/1.1 302 Found\r\nSet-Cookie: TQsession=new; path=/\r\nLocation: /y\r\n\r\n",
         "GET /y HTTP/1.1\r\n", "TQsession=new;RIZuzezadudo=true"},
        {"cookie without a ';' stays on its line",
         "HTTP/1.1 302 Found\r\nSet-Cookie: TQsession=new\r\nLocation: /z\r\nX-Evil: 1\r\n\r\n",
         "GET /z HTTP/1.1\r\n", "TQsession=new;RIZuzezadudo=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyHead reply;
        reply.SetText(c.reply);
        const std::string next = BuildRedirectRequest(request, reply);
        // Position 0 means the new request line comes first.
        EXPECT_EQ(0u, next.find(c.expectedLine)) << next;
        // The cookie must be the last header, right before the blank line that ends the head.
        EXPECT_NE(std::string::npos,
                  next.find(std::string("\r\nCookie: ") + c.expectedCookie + "\r\n\r\n"))
            << next;
        // A header that follows a Set-Cookie without ';' must not be pulled into the next request.
        EXPECT_EQ(std::string::npos, next.find("X-Evil"));
    }
}

TEST(PortalReply, StatusAndHeaders) {
    ReplyHead reply;
    reply.SetText("HTTP/1.1 206 Partial\r\nContent-Length: 12\r\n\r\n");
    // AnalyzeReplyHead gives the numeric status. Header takes the name with ": " and returns the
    // value, or "" when the header is absent.
    EXPECT_EQ(206, reply.AnalyzeReplyHead());
    EXPECT_EQ("12", reply.Header("Content-Length: "));
    EXPECT_EQ("", reply.Header("Location: "));
    // Header names in any letter case, blanks after the colon optional; only whole names at the
    // start of a line count.
    reply.SetText(
        "HTTP/1.1 302 Found\r\nX-Location: /bad\r\nLOCATION:\t /x\r\ncontent-length:7\r\n"
        "transfer-encoding: Chunked\r\n\r\n");
    // X-Location is skipped because the match has to start the line. The tab and the blank after
    // "LOCATION:" are dropped from the value.
    EXPECT_EQ("/x", reply.Header("Location: "));
    EXPECT_EQ("7", reply.Header("Content-Length: "));
    EXPECT_TRUE(reply.IsChunked());
    reply.SetText("HTTP/1.1 200 OK\r\nX-Note: Transfer-Encoding: chunked\r\n\r\n");
    // Text that only appears inside another header's value does not make the reply chunked.
    EXPECT_FALSE(reply.IsChunked());
    reply.SetText("garbage\r\n\r\n");
    EXPECT_EQ(0, reply.AnalyzeReplyHead());
    // A status is digits only: a sign or a blank gives no status, not a negative one.
    for (const char* head : {"HTTP/1.1 -12 Found\r\n\r\n", "HTTP/1.1 +20 OK\r\n\r\n",
                             "HTTP/1.1  200 OK\r\n\r\n"}) {
        reply.SetText(head);
        EXPECT_EQ(0, reply.AnalyzeReplyHead()) << head;
    }
    // A null text leaves an empty head, not a crash or the previous text.
    reply.SetText(nullptr);
    EXPECT_EQ("", reply.Text());
}

// Gives the exchange tests the TCP transport helpers, with tcp_ as the transport under test.
class PortalExchangeTest : public tunneltest::TcpTransportTest {
protected:
    void Open(uint16_t port) { OpenTcp(port); }
    void CloseTransport() { CloseTransports(); }
};

// Answers each request head in turn with the next reply, sent in pieces, and closes after the
// last one (a reply without Content-Length ends with the connection).
ScriptedPeer::Script Replies(std::vector<std::vector<std::string>> replies) {
    // The replies are captured by value so the script can outlive the argument on the peer's
    // thread. The 20 ms gaps spread a reply over several sends.
    return [replies](SOCKET s, std::string& heads) {
        for (const auto& pieces : replies) {
            heads += ReceiveHead(s);
            for (const std::string& piece : pieces) {
                SendText(s, piece);
                Sleep(20);
            }
        }
    };
}

TEST_F(PortalExchangeTest, RepliesAndTheirResults) {
    // The head is longer than 2500 bytes. Cutting it at 1500 ends the first send inside the
    // padding, and the second send carries the rest of the head plus 4 body bytes.
    const std::string head2k =
        "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(2500, 'p') + "\r\nContent-Length: 10\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> replies;
        bool ok;
        std::string body;
        // requests is how many GET heads the peer should see: 2 when a 302 leads to a second
        // request.
        size_t requests;
    } cases[] = {
        {"head split across reads with body bytes",
         {{head2k.substr(0, 1500), head2k.substr(1500) + "0123", "456789"}},
         true,
         "0123456789",
         1},
        {"no Content-Length keeps what came with the head",
         {{"HTTP/1.1 200 OK\r\n\r\nret:1,idle_left:5"}},
         true,
         "ret:1,idle_left:5",
         1},
        {"more than announced",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"}},
         true,
         "abc",
         1},
        {"header names in any case",
         {{"HTTP/1.1 200 OK\r\ncontent-length:10\r\n\r\n01234", "56789"}},
         true,
         "0123456789",
         1},
        {"chunked body decoded",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nret:1\r\n",
           "a;ext=1\r\n,idle_left\r\n0\r\nX-Trailer: 1\r\n\r\n"}},
         true,
         "ret:1,idle_left",
         1},
        {"chunked framing broken",
         {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nret:1XX0\r\n\r\n"}},
         false,
         "",
         1},
        {"404", {{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}}, false, "", 1},
        {"no status line", {{"garbage\r\n\r\n"}}, false, "", 1},
        {"302 then 200",
         {{"HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 4\r\n\r\nskip"},
          {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
         true,
         "ok",
         2},
        {"closed mid-body",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"}},
         false,
         "",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This case runs its own script, which sends 5 of the 100 announced bytes and returns, so
        // the body stops short.
        const bool closeEarly = std::string(c.name) == "closed mid-body";
        std::string heads;
        {
            ScriptedPeer peer(closeEarly ? ScriptedPeer::Script([](SOCKET s, std::string& h) {
                h += ReceiveHead(s);
                SendText(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
            })
                                         : Replies(c.replies));
            Open(peer.port());
            DownLoaderManager manager;
            std::string finalRequest, replyHead, body;
            const std::string request = BuildPortalRequest("/first", "localhost", "TQsession=s");
            const auto start = Clock::now();
            // The exchange is expected to succeed or fail as the case says. "chunked framing
            // broken" fails because "XX" stands where the CRLF after the 5-byte chunk should be.
            // In "chunked body decoded", the second chunk is 0xa = 10 bytes (",idle_left"), and
            // its ";ext=1" extension and the trailer are skipped.
            EXPECT_EQ(c.ok, manager.DownLoadWeb(tcp_, request, &finalRequest, &replyHead, &body));
            // The exchange's 12 s bound, with room for a busy machine.
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 12.0 + 5.0);
            if (c.ok) {
                // The body is compared only on success. For example, "more than announced" keeps
                // just "abc" of "abcdef" because Content-Length is 3.
                EXPECT_EQ(c.body, body);
            }
            CloseTransport();
            heads = peer.Heads();
        }
        size_t requests = 0;
        // Each match is counted and the search resumes one byte later, so "GET " heads that follow
        // one another are each counted once.
        for (size_t at = heads.find("GET "); at != std::string::npos;
             at = heads.find("GET ", at + 1)) {
            ++requests;
        }
        EXPECT_EQ(c.requests, requests) << heads;
    }
}

TEST_F(PortalExchangeTest, RedirectsHeadsAndBodiesAreBounded) {
    struct Case {
        const char* name;
        ScriptedPeer::Script script;
        const wchar_t* logged;
    } cases[] = {
        {"endless redirects",
         [](SOCKET s, std::string& heads) {
             // 20 rounds is more than the 10 redirects the client allows. When the client gives up
             // and closes, ReceiveHead returns empty and the script ends.
             for (int i = 0; i < 20; ++i) {
                 std::string head = ReceiveHead(s);
                 if (head.empty()) {
                     return;
                 }
                 heads += head;
                 SendText(s, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
             }
         },
         L"DownLoadFile: more than 10 redirects"},
        {"endless head",
         [](SOCKET s, std::string& heads) {
             heads += ReceiveHead(s);
             SendText(s, "HTTP/1.1 200 OK\r\n");
             // Each line is 3 + 1000 + 2 = 1005 bytes, so 80 lines make 80400 bytes. That is past
             // 65536 and the head never ends. A failed send means the client has closed.
             const std::string line = "X: " + std::string(1000, 'x') + "\r\n";
             for (int i = 0; i < 80; ++i) {
                 if (send(s, line.data(), static_cast<int>(line.size()), 0) <= 0) {
                     return;
                 }
             }
         },
         L"DownLoadFile: the reply head is longer than 65536 bytes"},
        {"huge body",
         [](SOCKET s, std::string& heads) {
             heads += ReceiveHead(s);
             // 999999999 announced bytes is far past the 4194304 cap, and no body follows. Only
             // the cap can end this exchange before the client waits for data.
             SendText(s, "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n");
         },
         L"DownLoadFile: the reply body is longer than 4194304 bytes"},
        {"chunk larger than the body cap",
         [](SOCKET s, std::string& heads) {
             heads += ReceiveHead(s);
             // The chunk size 0x500000 is 5242880, which is more than the 4194304 cap.
             SendText(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n500000\r\n");
         },
         L"DownLoadFile: the chunked reply body is malformed or longer than 4194304 bytes"},
        {"silent gateway",
         [](SOCKET s, std::string& heads) {
             heads += ReceiveHead(s);
             // Silent until the client gives up and closes, or far past the bound when it
             // never does.
             const DWORD hangMs = 40000;
             // The 40 s receive timeout keeps the peer's thread from hanging forever if the client
             // never closes.
             setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&hangMs),
                        sizeof(hangMs));
             char byte = 0;
             recv(s, &byte, 1, 0);
         },
         L"DownLoadFile: Recv data from SP failed!"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture covers the whole exchange and is read after the peer is gone.
        testsupport::LogCapture log;
        {
            ScriptedPeer peer(c.script);
            Open(peer.port());
            DownLoaderManager manager;
            std::string finalRequest, replyHead, body;
            const auto start = Clock::now();
            EXPECT_FALSE(manager.DownLoadWeb(tcp_, BuildPortalRequest("/p", "localhost", "c=1"),
                                             &finalRequest, &replyHead, &body));
            // The exchange's 12 s bound, with room for a busy machine.
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 12.0 + 5.0);
            CloseTransport();
        }
        EXPECT_TRUE(log.Contains(c.logged));
    }
}

// A reply without Content-Length whose body keeps coming in full pieces for two minutes: the
// drain after the head ends at the reply's deadline (60 s), and the reply stands.
TEST_F(PortalExchangeTest, TheDrainEndsAtTheRepliesDeadline) {
    testsupport::LogCapture log;
    {
        ScriptedPeer peer([](SOCKET s, std::string& heads) {
            heads += ReceiveHead(s);
            // Every write a whole number of the reader's 1024-byte chunks: no read comes short.
            const std::string start = "HTTP/1.1 200 OK\r\n\r\nret:1,";
            // The first send is padded to exactly 4096 bytes, four of the reader's 1024-byte
            // chunks.
            SendText(s, start + std::string(4096 - start.size(), 'b'));
            const std::string piece(4096, 'b');
            // 120 pieces one second apart keep data coming for about two minutes, well past the 60
            // s deadline.
            for (int i = 0; i < 120; ++i) {
                Sleep(1000);
                if (send(s, piece.data(), static_cast<int>(piece.size()), 0) <= 0) {
                    return;
                }
            }
        });
        Open(peer.port());
        DownLoaderManager manager;
        std::string finalRequest, replyHead, body;
        const auto start = Clock::now();
        EXPECT_TRUE(manager.DownLoadWeb(tcp_, BuildPortalRequest("/p", "localhost", "c=1"),
                                        &finalRequest, &replyHead, &body));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        // At least 59 s shows the drain ran until the deadline and did not stop early. Under 70 s
        // shows it did not wait for the peer to finish.
        EXPECT_GE(took, 59.0);
        EXPECT_LT(took, 70.0);
        // The reply still counts: the body starts with the bytes that came with the head.
        EXPECT_EQ(0u, body.find("ret:1,"));
        CloseTransport();
    }
    EXPECT_TRUE(log.Contains(L"DownLoadFile: the reply drain stopped after 60000 ms"));
}

}  // namespace
