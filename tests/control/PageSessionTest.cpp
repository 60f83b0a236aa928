// Whole sessions as a portal page runs them: a page script under cscript creates the registered
// control, whose real monitor talks through the real chain to the gateway simulator, and the
// test answers the real warning dialog on the display as a user would. A hostile gateway then
// answers the monitors of many pages with mutated replies.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ControlTestSupport.h"
#include "fuzz/HostileReplies.h"
#include "portal/DownLoaderManager.h"
#include "proxy/ProxyTestSupport.h"
#include "session/CProxyAuthenDialog.h"
#include "session/WarningDialogResource.h"
#include "support/ConnectionSettings.h"
#include "support/GatewaySimulator.h"
#include "support/HandleCount.h"
#include "support/IsolatedGatewayTrust.h"
#include "tunnel/CSSLDataTransport.h"
#include "tunnel/CSSLTransportManager.h"

using namespace controltest;

namespace {

using Clock = std::chrono::steady_clock;

const char kCookieValue[] = "Pag3Secret";
const char kSession[] =
    "\"tls\": \"1.2\", \"session\": {\"cookie\": \"TQsession=Pag3Secret\", \"idle\": 600, "
    "\"life\": 600, ";

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits up to timeoutMs for done() to hold, looking every 50 ms.
bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
    for (DWORD waited = 0;; waited += 50) {
        if (done())
            return true;
        if (waited >= timeoutMs)
            return false;
        Sleep(50);
    }
}

// The operations with each run of repeated polls written once.
std::vector<std::string> WithoutRepeats(const std::vector<std::string>& operations) {
    std::vector<std::string> result;
    for (const std::string& operation : operations) {
        if (result.empty() || result.back() != operation)
            result.push_back(operation);
    }
    return result;
}

size_t Count(const std::vector<std::string>& operations, const std::string& operation) {
    return static_cast<size_t>(std::count(operations.begin(), operations.end(), operation));
}

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

class PageSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        simulator_ = new testsupport::GatewaySimulator();
        ASSERT_TRUE(simulator_->Start());
        ASSERT_EQ(
            RunProcess(L"\"" + SystemProgram(L"regsvr32.exe") + L"\" /s \"" + DllPath() + L"\""),
            0u);
    }
    static void TearDownTestSuite() {
        RunProcess(L"\"" + SystemProgram(L"regsvr32.exe") + L"\" /s /u \"" + DllPath() + L"\"");
        delete simulator_;
        simulator_ = nullptr;
        WSACleanup();
    }

    void SetUp() override {
        wchar_t folder[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, folder);
        signal_ = std::wstring(folder) + L"orvel_page_stop.signal";
        DeleteFileW(signal_.c_str());
        // No proxy anywhere: the monitor's capture and the driver then go direct.
        proxytest::RemoveProxyStore();
        logStart_ = FileSize(TodayLogFile());
    }
    void TearDown() override {
        if (page_.hProcess) {
            TerminateProcess(page_.hProcess, 1);
            CloseHandle(page_.hProcess);
            CloseHandle(page_.hThread);
        }
        DeleteFileW(signal_.c_str());
    }

    // A listener of the simulator with the session's timings (JSON members after "life").
    static uint16_t Listen(const std::string& session) {
        return simulator_->Listen(kSession + session + "}");
    }

    // Starts the page script: one page with its own control for each host, cookie and life
    // extension value, all on the gateway port.
    struct Page {
        const wchar_t* host;
        const wchar_t* cookie;
        unsigned extension;
    };
    bool StartPages(uint16_t port, const std::vector<Page>& pages) {
        std::wstring arguments = L"\"" + signal_ + L"\" " + std::to_wstring(port);
        for (const Page& page : pages) {
            arguments += L" " + std::wstring(page.host) + L" " + page.cookie + L" " +
                         std::to_wstring(page.extension);
        }
        return StartScript(L"session_page.js", arguments);
    }

    // Starts a page script under cscript with portal_wait and these arguments.
    bool StartScript(const wchar_t* script, const std::wstring& arguments) {
        const std::wstring command = L"\"" + SystemProgram(L"cscript.exe") + L"\" //nologo \"" +
                                     ScriptPath(script) + L"\" \"" + HostPath(ORVEL_PORTAL_WAIT) +
                                     L"\" " + arguments;
        std::vector<wchar_t> line(command.begin(), command.end());
        line.push_back(L'\0');
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &page_) != FALSE;
    }

    // Starts one page against the gateway on port with the page's life extension value.
    bool StartPage(uint16_t port, unsigned extension) {
        return StartPages(port, {{L"localhost", L"TQsession=Pag3Secret", extension}});
    }

    // Tells the page to call StopVPN.
    void SignalStop() {
        HANDLE file =
            CreateFileW(signal_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
    }

    // The page's exit code once it ended, or ~0u when it is still running after timeoutMs.
    DWORD WaitPage(DWORD timeoutMs) {
        DWORD code = ~0u;
        if (WaitForSingleObject(page_.hProcess, timeoutMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(page_.hProcess, &code);
        return code;
    }

    // The page's visible warning dialog, or null.
    HWND FindWarning() const {
        WarningSearch search{page_.dwProcessId, nullptr};
        EnumWindows(&MatchWarning, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }
    struct WarningSearch {
        DWORD process;
        HWND found;
    };
    static BOOL CALLBACK MatchWarning(HWND window, LPARAM parameter) {
        auto* search = reinterpret_cast<WarningSearch*>(parameter);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        wchar_t title[32] = {};
        wchar_t cls[32] = {};
        GetWindowTextW(window, title, 32);
        GetClassNameW(window, cls, 32);
        if (process == search->process && IsWindowVisible(window) &&
            wcscmp(title, L"Warning") == 0 && wcscmp(cls, L"#32770") == 0) {
            search->found = window;
            return FALSE;
        }
        return TRUE;
    }
    HWND WaitForWarning(DWORD timeoutMs) const {
        HWND window = nullptr;
        WaitFor([&] { return (window = FindWarning()) != nullptr; }, timeoutMs);
        return window;
    }
    static std::wstring WarningText(HWND window) {
        wchar_t text[512] = {};
        GetDlgItemTextW(window, IDC_SESSION_WARNING_TEXT, text, 511);
        return text;
    }
    static void PressYes(HWND window) {
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)));
    }

    // Waits until the gateway on port has seen at least count requests of operation.
    bool WaitForOperation(uint16_t port, const std::string& operation, size_t count,
                          DWORD timeoutMs) {
        return WaitFor([&] { return Count(simulator_->Operations(port), operation) >= count; },
                       timeoutMs);
    }

    // What the control logged since the test began.
    std::wstring Log() const { return ReadUtf16From(TodayLogFile(), logStart_); }
    void ExpectLogged(const std::vector<const wchar_t*>& lines) const {
        const std::wstring log = Log();
        for (const wchar_t* line : lines) {
            EXPECT_NE(log.find(line), std::wstring::npos) << "missing in the log: " << Narrow(line);
        }
        EXPECT_EQ(log.find(std::wstring(kCookieValue, kCookieValue + sizeof(kCookieValue) - 1)),
                  std::wstring::npos)
            << "the session cookie reached the log";
    }

    static testsupport::GatewaySimulator* simulator_;
    // Logging is on before the page loads the control, which decides at load.
    DllLoggingOn logging_;
    testsupport::NoUserProxy noProxy_;
    std::wstring signal_;
    ULONGLONG logStart_ = 0;
    PROCESS_INFORMATION page_{};
};

testsupport::GatewaySimulator* PageSession::simulator_ = nullptr;

// Thresholds, polls, an idle warning and a life warning both answered Yes, then an idle warning
// nobody answers: its countdown ends the monitor. The test moves the gateway's clocks between
// polls to bring each warning on.
TEST_F(PageSession, WarningsAnsweredYesExtendTheSessionAndAnExpiredCountdownEndsTheMonitor) {
    const uint16_t port =
        Listen("\"idle_warning\": 10, \"life_warning\": 10, \"life_extension\": 120");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(StartPage(port, 30));
    // The monitor's first step comes 10 s after DetectSession.
    ASSERT_TRUE(WaitForOperation(port, "get-timeleft", 2, 40000)) << "no polls";
    EXPECT_EQ(nullptr, FindWarning()) << "no warning while both times are far off";

    struct Step {
        const char* name;
        unsigned idle, life;     // clocks that bring the warning on
        const wchar_t* text;     // the dialog's text
        const char* yesRequest;  // the request that Yes sends
    } steps[] = {
        {"idle warning", 8, 600, kIdleWarningText, "reset-idle"},
        {"life warning", 600, 8, kLifeWarningText, "extend-life?exttime=30"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(simulator_->Clock(port, step.idle, step.life));
        HWND dialog = WaitForWarning(15000);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(std::wstring(step.text), WarningText(dialog));
        // Time enough again once the user has answered, so that the next poll warns no more.
        ASSERT_TRUE(simulator_->Clock(port, 600, 600));
        const size_t polls = Count(simulator_->Operations(port), "get-timeleft");
        PressYes(dialog);
        EXPECT_TRUE(WaitForOperation(port, step.yesRequest, 1, 10000));
        EXPECT_TRUE(WaitForOperation(port, "get-timeleft", polls + 1, 10000)) << "polls go on";
        EXPECT_EQ(nullptr, FindWarning());
    }

    // An idle warning with 4 s left that nobody answers closes itself and stops the monitor.
    ASSERT_TRUE(simulator_->Clock(port, 4, 600));
    ASSERT_NE(WaitForWarning(15000), nullptr);
    const Clock::time_point shown = Clock::now();
    EXPECT_TRUE(WaitFor([&] { return FindWarning() == nullptr; }, 15000));
    EXPECT_LT(SecondsSince(shown), 10.0);
    // The monitor writes this line just before its thread returns.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Log().find(L"RunSessionExtension: g_bExitThread is TRUE, exit thread\r\n") !=
                   std::wstring::npos;
        },
        10000))
        << "the expired countdown ended the monitor";

    SignalStop();
    EXPECT_EQ(0u, WaitPage(60000));
    // Nothing polls once the page has ended: each interval the monitor ran logged its one poll,
    // and none came after the unanswered warning.
    const std::wstring log = Log();
    const size_t unanswered =
        log.find(L"RunSessionExtension: popup idle dialog, user clicked no button:2\r\n");
    ASSERT_NE(unanswered, std::wstring::npos);
    EXPECT_EQ(log.find(L"RunSessionExtension: IdleLeft:", unanswered), std::wstring::npos)
        << "the monitor polled after the countdown ended it";
    size_t intervals = 0;
    for (size_t at = log.find(L"RunSessionExtension: IdleLeft:"); at != std::wstring::npos;
         at = log.find(L"RunSessionExtension: IdleLeft:", at + 1)) {
        ++intervals;
    }
    EXPECT_EQ(intervals, Count(simulator_->Operations(port), "get-timeleft"));
    const std::vector<std::string> expected = {
        "warning-time", "get-timeleft",           "reset-idle",
        "get-timeleft", "extend-life?exttime=30", "get-timeleft"};
    EXPECT_EQ(expected, WithoutRepeats(simulator_->Operations(port)));
    ExpectLogged({
        L"GetCommonConfig success, g_uIdleWarningValue:10,g_uLifeWarningValue:10,"
        L"g_uLifeEnlargeValue:30\r\n",
        L"RunSessionExtension: popup idle dialog, user clicked OK button\r\n",
        L"ResetIdleTimeout success: {ret:1}\r\n",
        L"RunSessionExtension: popup life dialog, user clicked OK button\r\n",
        L"ResetLifeTimeout success: {ret:1}\r\n",
        L"RunSessionExtension: popup idle dialog, user clicked no button:2\r\n",
    });
}

// StopVPN while the monitor waits for a gateway that does not answer: the page's call and the
// page end within StopVPN's bound, and the host ends normally.
TEST_F(PageSession, StopVpnDuringARequestEndsBounded) {
    const uint16_t port = Listen("\"idle_warning\": 10, \"life_warning\": 10");
    ASSERT_NE(port, 0);
    // One JSON line: the thresholds, then a poll that is answered only after 40 s.
    ASSERT_TRUE(simulator_->Script(
        port, R"([{"status": 200, "body": "{ret:1, idle_warning:10, life_warning:10}"}, )"
              R"({"delay_ms": 40000, "status": 200, "body": "{ret:1}", "then": "close"}])"));
    ASSERT_TRUE(StartPage(port, 0));
    ASSERT_TRUE(WaitForOperation(port, "get-timeleft", 1, 40000));
    const Clock::time_point stop = Clock::now();
    SignalStop();
    EXPECT_EQ(0u, WaitPage(60000)) << "the page ended normally";
    EXPECT_LT(SecondsSince(stop), 30.0);
    ExpectLogged({L"stop session extension\r\n",
                  L"RunSessionExtension: GetLeftTimeValue failed, exit thread\r\n"});
}

// StopVPN while a warning is open: the dialog closes at its next tick and the page ends.
TEST_F(PageSession, StopVpnDuringAnOpenWarningClosesItAndEndsBounded) {
    // The first poll already warns: 600 s of idle time left against a threshold of 700.
    const uint16_t port = Listen("\"idle_warning\": 700, \"life_warning\": 10");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(StartPage(port, 0));
    ASSERT_NE(WaitForWarning(40000), nullptr);
    const Clock::time_point stop = Clock::now();
    SignalStop();
    EXPECT_TRUE(WaitFor([&] { return FindWarning() == nullptr; }, 15000));
    EXPECT_EQ(0u, WaitPage(60000)) << "the page ended normally";
    EXPECT_LT(SecondsSince(stop), 30.0);
    const std::vector<std::string> expected = {"warning-time", "get-timeleft"};
    EXPECT_EQ(expected, simulator_->Operations(port));
    ExpectLogged({L"stop session extension\r\n",
                  L"OnTimer: g_bExitThread is TRUE, exit time and dialog.\r\n",
                  L"RunSessionExtension: popup idle dialog, user clicked no button:2\r\n"});
}

// Two pages in one process, each with its own control, on two gateways that share a port on two
// loopback addresses and take different cookies: each gateway keeps receiving its own page's
// polls for the whole run, and never the other page's cookie.
TEST_F(PageSession, TwoPagesOnTwoGatewaysKeepPollingEachTheirOwn) {
    const std::string timings =
        "\"idle\": 600, \"life\": 600, \"idle_warning\": 10, \"life_warning\": 10}";
    const uint16_t port = simulator_->Listen(
        "\"tls\": \"1.2\", \"session\": {\"cookie\": \"TQsession=PageOne1\", " + timings);
    ASSERT_NE(port, 0);
    ASSERT_EQ(port,
              simulator_->Listen("\"host\": \"127.0.0.3\", \"port\": " + std::to_string(port) +
                                 ", \"tls\": \"1.2\", \"session\": {\"cookie\": "
                                 "\"TQsession=PageTwo2\", " +
                                 timings))
        << "no second gateway on 127.0.0.3";
    struct Gateway {
        const char* host;
        const char* cookie;
        const char* otherCookie;
    } gateways[] = {{"127.0.0.1", "TQsession=PageOne1", "PageTwo2"},
                    {"127.0.0.3", "TQsession=PageTwo2", "PageOne1"}};
    auto polls = [&](const Gateway& gateway) {
        return Count(simulator_->Operations(port, gateway.host), "get-timeleft");
    };

    ASSERT_TRUE(StartPages(port, {{L"127.0.0.1", L"TQsession=PageOne1", 0},
                                  {L"127.0.0.3", L"TQsession=PageTwo2", 0}}));
    // Both monitors start 10 s after their DetectSession and poll once a second.
    for (const Gateway& gateway : gateways) {
        ASSERT_TRUE(WaitFor([&] { return polls(gateway) >= 5; }, 40000))
            << gateway.host << " gets no polls";
    }
    // Each gateway goes on receiving its page's polls.
    for (int round = 0; round < 2; ++round) {
        const size_t before[] = {polls(gateways[0]), polls(gateways[1])};
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(WaitFor([&] { return polls(gateways[i]) >= before[i] + 5; }, 20000))
                << gateways[i].host << " no longer gets polls";
        }
    }
    SignalStop();
    EXPECT_EQ(0u, WaitPage(60000)) << "the page ended normally";

    for (const Gateway& gateway : gateways) {
        SCOPED_TRACE(gateway.host);
        size_t requests = 0;
        for (const testsupport::SimConnection& connection : simulator_->Log(port, gateway.host)) {
            for (const std::string& request : connection.requests) {
                ++requests;
                EXPECT_NE(request.find(gateway.cookie), std::string::npos) << request;
                EXPECT_EQ(request.find(gateway.otherCookie), std::string::npos) << request;
            }
        }
        EXPECT_GE(requests, 16u);
        const std::vector<std::string> operations = simulator_->Operations(port, gateway.host);
        ASSERT_FALSE(operations.empty());
        EXPECT_EQ("warning-time", operations.front());
    }
}

// The browser process of the hostile run: the page script hostile_page.js, told what to do
// through command files in a folder of its own (removed again at the end).
class CommandedPages {
public:
    CommandedPages() {
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        folder_ = std::wstring(temp) + L"orvel_hostile_pages";
        CreateDirectoryW(folder_.c_str(), nullptr);
        RemoveFiles();
    }
    ~CommandedPages() {
        RemoveFiles();
        RemoveDirectoryW(folder_.c_str());
    }
    CommandedPages(const CommandedPages&) = delete;
    CommandedPages& operator=(const CommandedPages&) = delete;

    const std::wstring& Folder() const { return folder_; }

    // Has the script carry out one command; false when it did not say done within timeoutMs.
    bool Do(const std::string& command, DWORD timeoutMs = 60000) {
        const std::string text = std::to_string(++commands_) + " " + command;
        const std::wstring written = folder_ + L"\\command.tmp";
        HANDLE file =
            CreateFileW(written.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        DWORD wrote = 0;
        const bool whole = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &wrote,
                                     nullptr) != FALSE &&
                           wrote == text.size();
        CloseHandle(file);
        if (!whole || !MoveFileExW(written.c_str(), (folder_ + L"\\command").c_str(),
                                   MOVEFILE_REPLACE_EXISTING)) {
            return false;
        }
        return WaitFor(
            [&] {
                return GetFileAttributesW(DoneFile(commands_).c_str()) != INVALID_FILE_ATTRIBUTES;
            },
            timeoutMs);
    }

private:
    // The file the script creates once it has carried out command n; the test only looks for
    // it, so that the script never meets a file the test holds open.
    std::wstring DoneFile(unsigned n) const { return folder_ + L"\\done-" + std::to_wstring(n); }
    void RemoveFiles() const {
        for (const wchar_t* name : {L"command", L"command.tmp"}) {
            DeleteFileW((folder_ + L"\\" + name).c_str());
        }
        for (unsigned n = 1; n <= commands_; ++n) {
            DeleteFileW(DoneFile(n).c_str());
        }
    }

    std::wstring folder_;
    unsigned commands_ = 0;
};

// How many monitors have ended in this text of the log: each way out of a monitor logs one of
// these lines just before its thread returns.
size_t EndedMonitors(const std::wstring& log) {
    static const wchar_t* const kWaysOut[] = {
        L"RunSessionExtension: GetLeftTimeValue failed, exit thread\r\n",
        L"RunSessionExtension: g_bExitThread is TRUE, exit thread\r\n",
        L"RunSessionExtension: thread exit\r\n",
        L"DetectVPNAndInstall: exit, because",
        L"RunSessionExtension: failed with an exception",
    };
    size_t ended = 0;
    for (const wchar_t* line : kWaysOut) {
        for (size_t at = log.find(line); at != std::wstring::npos; at = log.find(line, at + 1)) {
            ++ended;
        }
    }
    return ended;
}

// A few hundred portal requests of the registered control's monitors, as pages run them, each
// answered by a reply of the fuzz run's mutation engine (ORVEL_HOSTILE_SEED, 1 unless set;
// ORVEL_HOSTILE_REQUESTS, 25 unless set; ORVEL_HOSTILE_CASE runs that one request alone). A
// monitor polls until its first failed request, so each round of pages starts new monitors
// side by side in the one browser process and waits until the log shows every one ended. The
// gateway answers "warning-time" soundly, so that each monitor polls; once the hostile replies
// are used up, its session has expired ({ret:0}), which ends the remaining monitors. The host
// survives and serves a fresh control soundly afterwards, every request ends within its bound
// (the simulator times each connection from accept to the client's close) and the host's
// handles come back to what they were after the warm-up.
TEST_F(PageSession, HostileGatewayNeverHoldsAMonitorOrLeaksAHostHandle) {
    const uint64_t seed = fuzz::HostileRunSeed();
    std::vector<testsupport::HostileReply> replies;
    if (const char* only = std::getenv("ORVEL_HOSTILE_CASE")) {
        const uint64_t n = std::strtoull(only, nullptr, 10);
        const fuzz::HostileGatewayReply reply = fuzz::MakeHostileGatewayReply(seed, n);
        replies.push_back({reply.bytes, reply.belowTls, n});
    } else {
        for (uint64_t n = 0, count = fuzz::HostileRunRequests(25); n < count; ++n) {
            const fuzz::HostileGatewayReply reply = fuzz::MakeHostileGatewayReply(seed, n);
            replies.push_back({reply.bytes, reply.belowTls, n});
        }
    }
    // The start of request n's reply, for the failure message (ORVEL_HOSTILE_CASE makes it
    // whole again).
    const auto replyOf = [&](long long n) {
        for (const testsupport::HostileReply& reply : replies) {
            if (static_cast<long long>(reply.caseNumber) == n) {
                return std::to_string(reply.bytes.size()) + " bytes" +
                       (reply.belowTls ? " below TLS" : "") + ", " +
                       testsupport::ToHex(reply.bytes.substr(0, 128));
            }
        }
        return std::string();
    };
    // A request ends within the handshake's bound and the reply's.
    const DWORD bound = CSSLDataTransport::kHandshakeTimeoutMs + kPortalReplyTimeLimitMs;
    const size_t kPagesPerRound = 25;

    // Thresholds of 1 s: a monitor polls, and a reply that reads as 1 s left opens a warning
    // that closes itself a second later.
    const uint16_t port = Listen("\"idle_warning\": 1, \"life_warning\": 1");
    ASSERT_NE(port, 0);
    CommandedPages pages;
    ASSERT_TRUE(StartScript(L"hostile_page.js", L"\"" + pages.Folder() + L"\" localhost " +
                                                    std::to_wstring(port) +
                                                    L" TQsession=Pag3Secret"));
    const auto handles = [&] { return testsupport::CountHandlesOf(page_.dwProcessId); };
    // Sound pages: their monitors poll (count polls in all), then StopVPN ends them and the
    // pages go.
    const auto soundPages = [&](size_t count) -> ::testing::AssertionResult {
        const ULONGLONG from = FileSize(TodayLogFile());
        if (!pages.Do("detect " + std::to_string(count)))
            return ::testing::AssertionFailure() << "the pages did not start";
        const std::wstring poll = L"RunSessionExtension: IdleLeft:";
        if (!WaitFor(
                [&] {
                    const std::wstring log = ReadUtf16From(TodayLogFile(), from);
                    size_t polls = 0;
                    for (size_t at = log.find(poll); at != std::wstring::npos;
                         at = log.find(poll, at + 1)) {
                        ++polls;
                    }
                    return polls >= count;
                },
                40000)) {
            return ::testing::AssertionFailure() << "no sound polls";
        }
        if (!pages.Do("stop") || !pages.Do("release"))
            return ::testing::AssertionFailure() << "the page did not stop";
        return ::testing::AssertionSuccess();
    };
    // The host's handles once two looks a second apart agree (at most 10 s), and at most
    // `before` when it gets there meanwhile.
    const auto settledHandles = [&](unsigned long before) {
        unsigned long last = handles();
        for (int i = 0; i < 10; ++i) {
            Sleep(1000);
            const unsigned long now = handles();
            if (now == last || now <= before)
                return now;
            last = now;
        }
        return last;
    };

    // Warm-up: the engine, the remembered certificate and what the host keeps for its life are
    // in place before counting starts. The engine keeps closed connections for reuse, up to its
    // cap, with their events: the warm-up's first requests are held together so that the list
    // fills as the hostile rounds, twenty-five monitors side by side, may fill it.
    const size_t warmPages = CSSLTransportManager::kFreeConnections + 2;
    std::string held;
    for (size_t i = 0; i < warmPages; ++i) {
        held += std::string(held.empty() ? "[" : ", ") +
                R"({"delay_ms": 4000, "body": "{ret:1, idle_warning:1, life_warning:1}"})";
    }
    ASSERT_TRUE(simulator_->Script(port, held + "]"));
    ASSERT_TRUE(soundPages(warmPages));
    const unsigned long handlesBefore = settledHandles(0);
    ASSERT_NE(~0ul, handlesBefore) << "the host's handles cannot be counted";

    ASSERT_TRUE(simulator_->Clock(port, 0, 0));
    ASSERT_TRUE(simulator_->Hostile(port, replies, "[\"warning-time\"]"));
    const auto hostileConnections = [&] {
        std::vector<testsupport::SimConnection> hostile;
        for (const testsupport::SimConnection& connection : simulator_->Log(port)) {
            if (connection.hostileCase >= 0)
                hostile.push_back(connection);
        }
        return hostile;
    };
    size_t rounds = 0;
    for (size_t served = 0; served < replies.size(); served = hostileConnections().size()) {
        ASSERT_LT(rounds, replies.size()) << "a round used no hostile reply";
        ++rounds;
        const ULONGLONG from = FileSize(TodayLogFile());
        ASSERT_TRUE(pages.Do("detect " + std::to_string(kPagesPerRound)));
        // Until every monitor of the round has ended; no request may stay open past its bound,
        // and the round fails when nothing moves for that long.
        size_t ended = 0;
        std::string progress;
        Clock::time_point moved = Clock::now();
        while (ended < kPagesPerRound) {
            Sleep(250);
            std::string now =
                std::to_string(ended = EndedMonitors(ReadUtf16From(TodayLogFile(), from)));
            for (const testsupport::SimConnection& connection : hostileConnections()) {
                ASSERT_FALSE(!connection.closed && connection.seconds * 1000 > bound)
                    << "seed " << seed << " case " << connection.hostileCase << " held for "
                    << connection.seconds << " s; the reply: " << replyOf(connection.hostileCase);
                now += connection.closed ? "c" : "o";
            }
            if (now != progress) {
                progress = now;
                moved = Clock::now();
            }
            ASSERT_LT(SecondsSince(moved) * 1000, bound)
                << "round " << rounds << " (seed " << seed << "): " << ended << " of "
                << kPagesPerRound << " monitors ended, and nothing moves";
        }
        ASSERT_TRUE(pages.Do("release"));
    }

    // Every request ended within its bound; the slowest is printed.
    double slowest = 0;
    long long slowestCase = -1;
    for (const testsupport::SimConnection& connection : hostileConnections()) {
        EXPECT_TRUE(connection.closed && connection.seconds * 1000 < bound)
            << "seed " << seed << " case " << connection.hostileCase << " took "
            << connection.seconds << " s; the reply: " << replyOf(connection.hostileCase);
        if (connection.seconds >= slowest) {
            slowest = connection.seconds;
            slowestCase = connection.hostileCase;
        }
    }
    std::printf(
        "hostile pages: %zu requests (seed %llu) from %zu rounds of %zu pages, slowest %.0f ms "
        "(request %lld)\n",
        replies.size(), static_cast<unsigned long long>(seed), rounds, kPagesPerRound,
        slowest * 1000, slowestCase);
    EXPECT_EQ(Log().find(L"failed with an exception"), std::wstring::npos);

    // The host goes on: a fresh page's monitor polls the sound gateway, with the handles the
    // host had after the warm-up.
    ASSERT_TRUE(simulator_->Clock(port, 600, 600));
    ASSERT_TRUE(soundPages(1));
    EXPECT_EQ(handlesBefore, settledHandles(handlesBefore));
    ASSERT_TRUE(pages.Do("quit"));
    EXPECT_EQ(0u, WaitPage(30000)) << "the host ended normally";
}

}  // namespace
