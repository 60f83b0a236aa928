// Log records of the resolver and the blocking socket: texts, levels and source files.
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "socket/Socket.h"
#include "support/UnknownNames.h"

using OrvelSocket::SockAddr;
using OrvelSocket::SockAddrHost;
using OrvelSocket::Socket;

TEST(SocketLog, ResolverAndSocketRecords) {
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    testsupport::InvalidNamesNotFound names;

    // These three hosts produce the first three expected records, in order: the not-found warning,
    // the copy's invalid-parameter error and the null-name error.
    SockAddrHost missing("no-such-host.invalid");
    SockAddrHost copy(missing);
    SockAddrHost none(nullptr);
    {
        Socket s(SOCK_STREAM, AF_INET, 0, 0);
        // Port 0 is bound and then freed, so nothing listens there. The later connect to it is
        // refused with 10061, which is logged from Socket.cpp.
        s.bind(SockAddr(0, SockAddrHost("127.0.0.1")));
        sockaddr_in bound = {};
        int length = sizeof(bound);
        getsockname(s.getHandle(), reinterpret_cast<sockaddr*>(&bound), &length);
        s.close();
        Socket refused(SOCK_STREAM, AF_INET, 0, 0);
        // A 5-second limit with the flag set, the same shape Limit builds in the socket tests.
        refused.connect(SockAddr(ntohs(bound.sin_port), SockAddrHost("127.0.0.1")), {{5, 0}, 1});
        refused.close();
    }

    struct {
        const wchar_t* level;
        const wchar_t* file;
        const wchar_t* message;
    } const records[] = {
        {L"WARNING", L"SockAddr.cpp", L"error:host not found\r\n"},
        {L"ERROR", L"SockAddr.cpp", L"SockAddrHost::SockAddrHost parameter is invalid\r\n"},
        {L"ERROR", L"SockAddr.cpp", L"resolveAddress, host name is NULL\r\n"},
        {L"ERROR", L"Socket.cpp", L"error Socket::formatError;GetLastError::10061\r\n"},
        {L"ERROR", L"Socket.cpp", L"error connection closed\r\n"},
    };
    for (const auto& r : records) {
        // Each record must match its level, its source file name and its full message, including
        // the trailing CRLF.
        EXPECT_TRUE(log.Has(r.level, r.file, r.message))
            << testing::PrintToString(std::wstring(r.message));
    }
}
