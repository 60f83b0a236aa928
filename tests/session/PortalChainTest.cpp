// The portal request driver through the whole chain (downloader, transport manager, TLS
// transport, socket engine) to the gateway simulator, in the test's own process: the reply's
// text, the session cookie on the wire and never in the log, the bound on a gateway that is down,
// and the requests of a real monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "common/SessionState.h"
#include "portal/PortalRequest.h"
#include "proxy/ProxyTestSupport.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"
#include "support/ConnectionSettings.h"
#include "support/GatewaySimulator.h"
#include "support/IsolatedGatewayTrust.h"
#include "support/LogCapture.h"
#include "support/ScopedGuards.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kCookieValue[] = "Pr1vateValue";
const wchar_t kCookie[] = L"TQsession=Pr1vateValue";

class PortalChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        simulator_ = new testsupport::GatewaySimulator();
        ASSERT_TRUE(simulator_->Start());
        gateway_ = simulator_->Listen(
            "\"tls\": \"1.2\", \"session\": {\"cookie\": \"TQsession=Pr1vateValue\", \"idle\": "
            "600, \"life\": 3600, \"idle_warning\": 10, \"life_warning\": 10}");
        ASSERT_NE(0, gateway_);
    }
    static void TearDownTestSuite() {
        delete simulator_;
        simulator_ = nullptr;
        ::WSACleanup();
    }

    // The session as DetectSession leaves it for the simulator, with no proxy anywhere: no
    // proxy store (the driver then discovers from the user's settings, which say direct).
    void SetUp() override {
        sessiontest::ResetSessionState();
        g_strHost = L"localhost";
        g_uPort = gateway_;
        g_strCookie = kCookie;
        proxytest::RemoveProxyStore();
    }
    void TearDown() override { sessiontest::ResetSessionState(); }

    testsupport::NoUserProxy noProxy_;
    static testsupport::GatewaySimulator* simulator_;
    static uint16_t gateway_;
};

testsupport::GatewaySimulator* PortalChainTest::simulator_ = nullptr;
uint16_t PortalChainTest::gateway_ = 0;

// Restores the thread's locale at the end of the scope.
class ThreadLocale {
public:
    explicit ThreadLocale(LCID locale) : previous_(::GetThreadLocale()) {
        ::SetThreadLocale(locale);
    }
    ~ThreadLocale() { ::SetThreadLocale(previous_); }
    ThreadLocale(const ThreadLocale&) = delete;
    ThreadLocale& operator=(const ThreadLocale&) = delete;

private:
    LCID previous_;
};

// The body's bytes E9 and 80 read in the code page of the calling thread's locale.
TEST_F(PortalChainTest, ReplyBytesOutsideAsciiAreReadInTheThreadCodePage) {
    struct Case {
        const char* name;
        LCID locale;
        const wchar_t* expected;
    } cases[] = {
        {"1252", MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT),
         L"{ret:1, note:caf\u00e9 \u20ac}"},
        {"1251", MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_RUSSIAN_RUSSIA), SORT_DEFAULT),
         L"{ret:1, note:caf\u0439 \u0402}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(simulator_->Script(
            gateway_, R"([{"status": 200, "body": "{ret:1, note:caf\u00e9 \u0080}"}])"));
        ThreadLocale locale(c.locale);
        EXPECT_EQ(std::wstring(c.expected), SendHttpRequestByURL(L"get-timeleft"));
    }
}

// A monitor started as DetectSession starts it (its sleeping sped up): every request it makes
// carries the session cookie, which the log shows only masked.
TEST_F(PortalChainTest, TheMonitorsRequestsCarryTheCookieAndTheLogNeverShowsIt) {
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    const size_t before = simulator_->Operations(gateway_).size();
    // 10 s start, then polls one second apart; the stop comes during the third wait.
    sessiontest::g_exitAtMs = 10000 + 2500;
    {
        testsupport::ScopedSeam<SessionRequestFunction> request(&SetSessionRequestFunction,
                                                                nullptr);
        testsupport::ScopedSeam<MonitorSleepFunction> sleep(&SetMonitorSleepFunction,
                                                            &sessiontest::FastSleep);
        EXPECT_EQ(0u, RunSessionExtension(nullptr));
    }

    EXPECT_EQ(10u, g_uIdleWarningValue.load());
    EXPECT_EQ(10u, g_uLifeWarningValue.load());
    std::vector<std::string> operations = simulator_->Operations(gateway_);
    operations.erase(operations.begin(), operations.begin() + static_cast<ptrdiff_t>(before));
    const std::vector<std::string> expected = {"warning-time", "get-timeleft", "get-timeleft"};
    EXPECT_EQ(expected, operations);

    size_t withCookie = 0;
    for (const auto& connection : simulator_->Log(gateway_)) {
        for (const std::string& request : connection.requests) {
            if (request.find("\r\nCookie: TQsession=Pr1vateValue") != std::string::npos) {
                ++withCookie;
            }
        }
    }
    EXPECT_EQ(before + expected.size(), withCookie) << "every request carries the cookie";
    EXPECT_TRUE(log.Contains(L"TQsession=*****"));
    EXPECT_FALSE(log.Contains(std::wstring(kCookieValue, kCookieValue + sizeof(kCookieValue) - 1)));
}

// A gateway that is down, or never answers, gives an empty reply within the driver's bounds.
TEST_F(PortalChainTest, AGatewayThatIsDownGivesAnEmptyReplyWithinItsBound) {
    struct Case {
        const char* name;
        bool closedPort;
        const char* actions;
        double boundSeconds;
    } cases[] = {
        {"nobody listens", true, nullptr, 10},
        // The reply would come after the read time-out (10 s).
        {"the reply never comes", false,
         R"([{"delay_ms": 25000, "status": 200, "body": "{ret:1}", "then": "close"}])", 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        g_uPort = c.closedPort ? proxytest::ClosedPort() : gateway_;
        if (c.actions != nullptr) {
            ASSERT_TRUE(simulator_->Script(gateway_, c.actions));
        }
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(L"", SendHttpRequestByURL(L"get-timeleft"));
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), c.boundSeconds);
        EXPECT_TRUE(log.Contains(L"Initizlize: download cabinet file get-timeleft failed\r\n"));
    }
}

}  // namespace
