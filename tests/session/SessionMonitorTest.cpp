/*
 * Drives RunSessionExtension on the calling thread against ScriptedPortal on a virtual clock:
 * g_virtualMs advances through the test sleep, and g_exitAtMs sets the virtual time of a stop.
 * SetUp swaps the warning dialog for ScriptedWarning and the browser proxy capture for RecordClear
 * and RecordSave, which record into globals; TearDown puts the previous hooks back. Each test
 * queues a warning-time reply and then get-timeleft replies. A poll with nothing queued fails and
 * ends the monitor, which is why poll counts include one extra. The last tests start real threads
 * with StartSessionMonitor and end them through RequestMonitorStop.
 */
#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "common/INIFile.h"
#include "common/Utility.h"
#include "session/CProxyAuthenDialog.h"
#include "session/SessionMonitor.h"

using sessiontest::g_exitAtMs;
using sessiontest::g_virtualMs;
using sessiontest::ScopedTestSeams;
using sessiontest::ScriptedPortal;

namespace {

// Thresholds of 300 idle and 600 life seconds, and a 3600 life extension, as the first test reads
// back.
const wchar_t kConfig[] = L"{ret:1, idle_warning:300, life_warning:600, life_extension:3600}";

// What the monitor had set when it asked for a warning.
struct Warning {
    // lifeTime and idleTime are the g_uLifeTime and g_uIdleTime values read when the dialog is
    // asked for. The warnings below show the other one as 0.
    uint32_t lifeTime;
    uint32_t idleTime;
    bool operator==(const Warning& other) const {
        return lifeTime == other.lifeTime && idleTime == other.idleTime;
    }
};
// Lets gtest print a vector of Warning when an expectation fails.
void PrintTo(const Warning& w, std::ostream* os) {
    *os << "{life " << w.lifeTime << ", idle " << w.idleTime << "}";
}

std::vector<Warning> g_warnings;
std::vector<INT_PTR> g_answers;  // answers in order; No once they run out
bool g_expireCountdown = false;  // answer like a dialog whose countdown ran out

// The n-th warning gets g_answers[n-1], so {2, 1, 1} means No, then Yes, then Yes; any later one
// gets 2. In countdown mode every warning sets the exit flag and answers 2.
INT_PTR ScriptedWarning() {
    g_warnings.push_back({g_uLifeTime.load(), g_uIdleTime.load()});
    if (g_expireCountdown) {
        g_bExitThread = 1;
        return 2;
    }
    if (g_warnings.size() <= g_answers.size()) {
        return g_answers[g_warnings.size() - 1];
    }
    return 2;
}

struct CaptureCall {
    std::string kind;  // "clear" or "save"
    std::string host;
};
std::vector<CaptureCall> g_captures;

void RecordClear(int folderKind) {
    EXPECT_EQ(0, folderKind);
    g_captures.push_back({"clear", ""});
}
// Asserts the arguments the monitor passes to a save: system settings, an empty second settings
// text, no COM server and folder kind 0. It records the gateway host for the test to check.
bool RecordSave(bool useSystemSettings, const wchar_t* firefoxSettings, const char* gatewayHost,
                bool comServer, int folderKind) {
    EXPECT_TRUE(useSystemSettings);
    EXPECT_STREQ(L"", firefoxSettings);
    EXPECT_FALSE(comServer);
    EXPECT_EQ(0, folderKind);
    g_captures.push_back({"save", gatewayHost});
    return true;
}

class SessionMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        g_warnings.clear();
        g_answers.clear();
        g_expireCountdown = false;
        g_captures.clear();
        // The previous hooks are kept so TearDown can restore them.
        previousDialog_ = SetWarningDialogFunction(&ScriptedWarning);
        previousCapture_ = SetBrowserProxyCapture({&RecordClear, &RecordSave});
    }
    void TearDown() override {
        SetWarningDialogFunction(previousDialog_);
        SetBrowserProxyCapture(previousCapture_);
    }

    static void Poll(const wchar_t* reply) {
        ScriptedPortal::Instance().Add(L"get-timeleft", reply);
    }
    static size_t Count(const std::wstring& operation) {
        size_t n = 0;
        for (const std::wstring& op : ScriptedPortal::Instance().Operations()) {
            n += op == operation ? 1 : 0;
        }
        return n;
    }
    // Runs the monitor to its end on this thread, then checks its return value and that it cleared
    // g_bThreadRunning.
    static void Run() {
        EXPECT_EQ(0u, RunSessionExtension(nullptr));
        EXPECT_EQ(0u, g_bThreadRunning.load());
    }

    ScopedTestSeams seams_;
    WarningDialogFunction previousDialog_ = nullptr;
    BrowserProxyCapture previousCapture_ = {};
};

TEST_F(SessionMonitorTest, StartsAfterTenSecondsAndPollsEveryRefreshInterval) {
    // Worked timing: warning-time is asked at 10000 ms, after the ten-second start, and each poll
    // comes one interval after the previous step: 13000, 16000, then 19000.
    g_uRefreshInterval = 3;
    g_strHost = L"gw.example.test";
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"{ret:1, idle_left:5000, life_left:7000}");
    Poll(L"{ret:1, idle_left:5000, life_left:7000}");
    Run();

    // Capture (clear, then save for the gateway host) before the thresholds are asked for.
    ASSERT_EQ(2u, g_captures.size());
    EXPECT_EQ("clear", g_captures[0].kind);
    EXPECT_EQ("save", g_captures[1].kind);
    EXPECT_EQ("gw.example.test", g_captures[1].host);

    const std::vector<sessiontest::PortalCall> calls = ScriptedPortal::Instance().Calls();
    ASSERT_EQ(4u, calls.size());  // warning-time, two polls, the failed third poll
    EXPECT_EQ(L"warning-time", calls[0].operation);
    EXPECT_EQ(10000u, calls[0].atMs);
    EXPECT_EQ(13000u, calls[1].atMs);
    EXPECT_EQ(16000u, calls[2].atMs);
    EXPECT_EQ(19000u, calls[3].atMs);
    EXPECT_EQ(300u, g_uIdleWarningValue.load());
    EXPECT_EQ(600u, g_uLifeWarningValue.load());
    EXPECT_EQ(3600u, g_uLifeEnlargeValue.load());
    // 5000 idle and 7000 life seconds left are above both thresholds, so no warning.
    EXPECT_TRUE(g_warnings.empty());
}

TEST_F(SessionMonitorTest, WarnsWhenATimeReachesItsThreshold) {
    struct Case {
        const wchar_t* config;
        const wchar_t* poll;
        std::vector<Warning> expected;
    };
    // Thresholds are inclusive: 300 left warns and 301 does not. An idle warning publishes {life
    // 0, idle left}, and a life warning {life left, idle 0}.
    const Case cases[] = {
        {kConfig, L"ret:1,idle_left:300,life_left:7000", {{0, 300}}},
        {kConfig, L"ret:1,idle_left:301,life_left:7000", {}},
        {kConfig, L"ret:1,idle_left:5000,life_left:600", {{600, 0}}},
        {kConfig, L"ret:1,idle_left:5000,life_left:601", {}},
        // Both at once: life only in that round.
        {kConfig, L"ret:1,idle_left:1,life_left:1", {{1, 0}}},
        // A life threshold of 0 never warns; the idle warning still works.
        {L"ret:1,idle_warning:300,life_warning:0", L"ret:1,idle_left:5000,life_left:1", {}},
        {L"ret:1,idle_warning:300,life_warning:0", L"ret:1,idle_left:20,life_left:1", {{0, 20}}},
        // An idle threshold of 0 alone keeps the monitor running for life warnings.
        {L"ret:1,idle_warning:0,life_warning:600", L"ret:1,idle_left:1,life_left:100", {{100, 0}}},
    };
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        g_warnings.clear();
        ScriptedPortal::Instance().Add(L"warning-time", c.config);
        Poll(c.poll);
        Run();
        EXPECT_EQ(c.expected, g_warnings) << testing::PrintToString(std::wstring(c.poll));
        // Two polls each time: the scripted one and the failing one that ends the run.
        EXPECT_EQ(2u, Count(L"get-timeleft"));
    }
}

TEST_F(SessionMonitorTest, NoTurnsThatWarningOffAndYesResetsIt) {
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    for (int i = 0; i < 3; ++i) {
        Poll(L"ret:1,idle_left:100,life_left:100");
    }
    // Round one warns for life, preferred over idle, and No turns life warnings off. Rounds two
    // and three warn for idle, and each Yes sends reset-idle while idle warnings stay on. The
    // fourth poll fails.
    g_answers = {2, 1, 1};  // No to life, then Yes to idle twice
    Run();
    const std::vector<Warning> expected = {{100, 0}, {0, 100}, {0, 100}};
    EXPECT_EQ(expected, g_warnings);
    EXPECT_EQ(0u, g_bEnableLifeDialog.load());
    EXPECT_EQ(1u, g_bEnableIdleDialog.load());
    EXPECT_EQ(2u, Count(L"reset-idle"));
    EXPECT_EQ(0u, Count(L"extend-life"));
}

TEST_F(SessionMonitorTest, YesToTheLifeWarningExtendsTheSession) {
    struct Case {
        uint32_t byUser;
        const wchar_t* operation;
    };
    // With no user extension the request is plain extend-life. With 1200 it carries exttime=1200.
    // Either way life warnings stay enabled and polling goes on.
    const Case cases[] = {{0, L"extend-life"}, {1200, L"extend-life?exttime=1200"}};
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        g_warnings.clear();
        g_answers = {1};
        g_uLifeExtensionByUser = c.byUser;
        ScriptedPortal::Instance().Add(L"warning-time", kConfig);
        Poll(L"ret:1,idle_left:5000,life_left:500");
        Run();
        const std::vector<std::wstring> expected = {L"warning-time", L"get-timeleft", c.operation,
                                                    L"get-timeleft"};
        EXPECT_EQ(expected, ScriptedPortal::Instance().Operations());
        EXPECT_EQ(1u, g_bEnableLifeDialog.load());
    }
}

TEST_F(SessionMonitorTest, EndsWithoutWaitingOnceBothWarningsAreOff) {
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"ret:1,idle_left:100,life_left:100");
    Poll(L"ret:1,idle_left:100,life_left:100");
    Poll(L"ret:1,idle_left:100,life_left:100");
    // Assuming the one-second interval these tests use: poll one at 11000 is answered No, and poll
    // two at 12000 gets -1, which turns idle warnings off as well. The run ends at 12000 with no
    // further sleep.
    g_answers = {2, -1};  // No to life; the idle dialog could not be created
    Run();
    EXPECT_EQ(2u, g_warnings.size());
    EXPECT_EQ(2u, Count(L"get-timeleft"));
    EXPECT_EQ(12000u, g_virtualMs.load());  // no wait after the second warning
}

TEST_F(SessionMonitorTest, AnExpiredCountdownStopsTheMonitor) {
    g_expireCountdown = true;
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"ret:1,idle_left:100,life_left:5000");
    Poll(L"ret:1,idle_left:100,life_left:5000");
    Run();
    // The idle warning's countdown runs out: the monitor stops after its one poll, idle warnings
    // are switched off and life warnings stay on.
    EXPECT_EQ(1u, g_warnings.size());
    EXPECT_EQ(1u, Count(L"get-timeleft"));
    EXPECT_EQ(1u, g_bEnableLifeDialog.load());
    EXPECT_EQ(0u, g_bEnableIdleDialog.load());
}

TEST_F(SessionMonitorTest, AFailedOrZeroPollEndsTheMonitor) {
    // An empty reply, a zero time left, a missing field, ret 0 or non-matching text each end the
    // monitor after that poll. The queued second reply, which would warn, is never asked for.
    const wchar_t* polls[] = {L"", L"ret:1,idle_left:0,life_left:50", L"ret:1,idle_left:50",
                              L"{ret:0, idle_left:10, life_left:20}", L"<html>502</html>"};
    for (const wchar_t* poll : polls) {
        ScopedTestSeams seams;
        g_warnings.clear();
        ScriptedPortal::Instance().Add(L"warning-time", kConfig);
        Poll(poll);
        Poll(L"ret:1,idle_left:1,life_left:1");
        Run();
        EXPECT_EQ(1u, Count(L"get-timeleft")) << testing::PrintToString(std::wstring(poll));
        EXPECT_TRUE(g_warnings.empty());
    }
}

TEST_F(SessionMonitorTest, NoThresholdsEndTheMonitorBeforePolling) {
    const wchar_t* configs[] = {L"", L"ret:1,idle_warning:0,life_warning:0,life_extension:5",
                                L"ret:0,idle_warning:300,life_warning:600"};
    for (const wchar_t* config : configs) {
        ScopedTestSeams seams;
        // Preset to 1 so Run can show that even an early end clears the running flag.
        g_bThreadRunning = 1;
        ScriptedPortal::Instance().Add(L"warning-time", config);
        Poll(L"ret:1,idle_left:1,life_left:1");
        Run();
        EXPECT_EQ(std::vector<std::wstring>{L"warning-time"},
                  ScriptedPortal::Instance().Operations());
        // Only the 10000 ms start passed: no wait follows a failed threshold request.
        EXPECT_EQ(10000u, g_virtualMs.load());
    }
}

TEST_F(SessionMonitorTest, ExitFlagDuringTheWaitEndsTheMonitorWithinOneStep) {
    // Polls 5000 s apart put the first poll at 10000+5000000 ms. A stop set 1234567 ms after start
    // must end the wait within 10 ms of virtual time, so the wait checks the flag in small steps.
    g_uRefreshInterval = 5000;
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"ret:1,idle_left:5000,life_left:7000");
    g_exitAtMs = 10000 + 1234567;
    Run();
    EXPECT_EQ(std::vector<std::wstring>{L"warning-time"}, ScriptedPortal::Instance().Operations());
    EXPECT_GE(g_virtualMs.load(), g_exitAtMs.load());
    EXPECT_LT(g_virtualMs.load(), g_exitAtMs.load() + 10);
}

// Ends as soon as the stop request is seen, and before the warning-time request.
std::wstring StopWhileAsked(const PortalTarget& target, const std::wstring& operation) {
    // The request is recorded first, so Operations shows warning-time before the stop takes
    // effect.
    ScriptedPortal::Request(target, operation);
    RequestMonitorStop();
    return L"ret:1,idle_warning:300,life_warning:600";
}

TEST_F(SessionMonitorTest, AStopRequestedDuringStartUpIsHonoured) {
    // The stop falls within the ten-second start: nothing is asked, nothing is captured and the
    // clock ends at 3000.
    g_exitAtMs = 3000;
    Run();
    EXPECT_TRUE(ScriptedPortal::Instance().Operations().empty());
    EXPECT_EQ(3000u, g_virtualMs.load());
    EXPECT_TRUE(g_captures.empty());
    EXPECT_EQ(1u, g_bExitThread.load());

    // Set while the thresholds are being asked for: no poll follows.
    ScopedTestSeams seams;
    SetSessionRequestFunction(&StopWhileAsked);
    Run();
    EXPECT_EQ(std::vector<std::wstring>{L"warning-time"}, ScriptedPortal::Instance().Operations());
    EXPECT_EQ(1u, g_bExitThread.load());
}

// A StopVPN a few seconds into the monitor's start-up, with the exit flag still set from before.
void StopAtThreeSeconds(DWORD milliseconds) {
    // The virtual clock advances first, so the stop fires at the sleep that reaches 3000 ms.
    sessiontest::FastSleep(milliseconds);
    if (g_virtualMs == 3000) {
        RequestMonitorStop();
    }
}

TEST_F(SessionMonitorTest, AStopReachesTheMonitorsRunningThenAndNoLaterOne) {
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"ret:1,idle_left:5000,life_left:7000");

    // Stopped during start-up although the flag was already 1 before.
    g_bExitThread = 1;
    SetMonitorSleepFunction(&StopAtThreeSeconds);
    Run();
    EXPECT_TRUE(ScriptedPortal::Instance().Operations().empty());
    EXPECT_EQ(3000u, g_virtualMs.load());
    EXPECT_EQ(1u, g_bExitThread.load());

    // That stop was not for a monitor started after it: this one polls.
    SetMonitorSleepFunction(&sessiontest::FastSleep);
    // A monitor started after the stop ignores it and runs both polls.
    Run();
    EXPECT_EQ(2u, Count(L"get-timeleft"));
}

TEST_F(SessionMonitorTest, ClearsAStaleExitFlagWhenItStartsPolling) {
    // A leftover flag of 1 is cleared when polling begins, so both polls run.
    g_bExitThread = 1;
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"ret:1,idle_left:5000,life_left:7000");
    Run();
    EXPECT_EQ(2u, Count(L"get-timeleft"));
}

// Proxy.ini of the capture store, written for one test and removed afterwards.
class ProxyIniFile {
public:
    // The file is deleted at construction as well, so a case without a file really has none.
    ProxyIniFile() : folder_(GetCurrentUserProxyConfDir(0)), path_(folder_ + L"\\Proxy.ini") {
        Remove();
    }
    ~ProxyIniFile() { Remove(); }
    void Write(int running, int flag) {
        ::SHCreateDirectoryExW(nullptr, folder_.c_str(), nullptr);
        INIFile ini(path_);
        ini.SetInt(L"OUTSIDE_PROXY_CONFIG", L"FF_Browser_Running", running);
        ini.SetInt(L"OUTSIDE_PROXY_CONFIG", L"FF_Proxy_Flag", flag);
        ASSERT_TRUE(ini.Save());
    }
    void Remove() { ::DeleteFileW(path_.c_str()); }

private:
    std::wstring folder_;
    std::wstring path_;
};

TEST_F(SessionMonitorTest, FirefoxRecapturesOnlyWhenTheStoredProxyTypeIsThree) {
    struct Case {
        bool file;
        int running;
        int flag;
        bool saves;
    };
    // Only running 1 with flag 3 saves. In every other row, or with no file, the capture is not
    // touched at all, not even cleared.
    const Case cases[] = {{false, 0, 0, false},
                          {true, 0, 3, false},
                          {true, 1, 1, false},
                          {true, 1, 3, true},
                          {true, 2, 3, false}};
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        ProxyIniFile proxyIni;
        if (c.file) {
            proxyIni.Write(c.running, c.flag);
        }
        g_captures.clear();
        g_uBrowserType = 2;
        g_strHost = L"ff.example.test";
        Run();
        if (c.saves) {
            ASSERT_EQ(1u, g_captures.size());
            EXPECT_EQ("save", g_captures[0].kind);
            EXPECT_EQ("ff.example.test", g_captures[0].host);
        } else {
            EXPECT_TRUE(g_captures.empty()) << c.file << " " << c.running << " " << c.flag;
        }
    }
}

}  // namespace

// The real wait between polls: a stop request wakes the monitor at once instead of after the
// refresh interval (a minute here). Real time: the start-up takes its ten seconds.
TEST_F(SessionMonitorTest, AStopWakesTheRealWaitBetweenPolls) {
    ScriptedPortal::Instance().Add(L"warning-time", kConfig);
    Poll(L"ret:1,idle_left:5000,life_left:7000");
    // A 60-second interval with the real sleep: without the wake-up, the stop would wait out the
    // ten-second start and the minute's wait.
    g_uRefreshInterval = 60;
    SetMonitorSleepFunction(nullptr);  // the real sleep
    const std::shared_ptr<SessionMonitor> monitor =
        StartSessionMonitor(SessionTarget::FromSessionState());
    ASSERT_NE(nullptr, monitor);
    // The wait lasts up to 30 s, checking every 50 ms, until the monitor's thread reports running.
    for (int waited = 0; waited < 30000 && g_bThreadRunning == 0; waited += 50) {
        ::Sleep(50);
    }
    EXPECT_EQ(1u, g_bThreadRunning.load());
    // Far less than the interval; the bound only keeps a failing test from hanging.
    EXPECT_TRUE(RequestMonitorStop().WaitForEnd(20000));
    ::WaitForSingleObject(monitor->Thread(), INFINITE);
    EXPECT_EQ(0u, g_bThreadRunning.load());
    // No poll came, so the stop cut a wait short.
    EXPECT_EQ(0u, Count(L"get-timeleft"));
}

namespace {

// Two pages' monitors whose idle warnings come due at once. Page a's warning is left to count
// down; page b's is answered Yes.
std::atomic<int> g_pagePolls[2];
std::atomic<int> g_pageDialogs[2];
std::atomic<int> g_openDialogs{0};
std::atomic<int> g_mostOpenDialogs{0};
std::atomic<int> g_resetsForOtherPage{0};

int PageOf(const PortalTarget& target) {
    return target.host == L"a.example.test" ? 0 : 1;
}

// Both pages warn for idle, at 100 and 200 left against a threshold of 300. A life threshold of 10
// never warns at 5000 left. A reset-idle not from page b with cookie "b" is counted as sent for
// the wrong page.
std::wstring TwoPages(const PortalTarget& target, const std::wstring& operation) {
    const int page = PageOf(target);
    if (operation == L"warning-time") {
        return L"ret:1,idle_warning:300,life_warning:10";
    }
    if (operation == L"get-timeleft") {
        ++g_pagePolls[page];
        return page == 0 ? L"ret:1,idle_left:100,life_left:5000"
                         : L"ret:1,idle_left:200,life_left:5000";
    }
    if (operation == L"reset-idle") {
        g_resetsForOtherPage += page == 1 && target.cookie == L"b" ? 0 : 1;
        return L"ret:1";
    }
    return L"";
}

// Tells the pages apart by the idle time the monitor published for its dialog.
INT_PTR TwoPagesDialog() {
    // Counts dialogs open at this moment. The compare-exchange loop raises the recorded maximum if
    // no other thread has raised it past this count.
    const int open = ++g_openDialogs;
    for (int most = g_mostOpenDialogs; open > most;) {
        g_mostOpenDialogs.compare_exchange_weak(most, open);
    }
    // Page a's monitor publishes idle time 100 and page b's 200, which tells the pages apart.
    const int page = g_uIdleTime == 100 ? 0 : 1;
    ++g_pageDialogs[page];
    ::Sleep(page == 0 ? 300 : 20);
    --g_openDialogs;
    if (page == 0) {
        g_bExitThread = 1;  // what the dialog does when its countdown runs out
        return CProxyAuthenDialog::kNo;
    }
    return CProxyAuthenDialog::kYes;
}

// A one-second refresh interval passes in about a tenth of a second.
void ShortSleep(DWORD) {
    ::Sleep(1);
}

}  // namespace

TEST_F(SessionMonitorTest, OnePagesWarningNeitherOverlapsNorStopsAnotherPagesMonitor) {
    for (int page = 0; page < 2; ++page) {
        g_pagePolls[page] = 0;
        g_pageDialogs[page] = 0;
    }
    g_openDialogs = 0;
    g_mostOpenDialogs = 0;
    g_resetsForOtherPage = 0;
    SetSessionRequestFunction(&TwoPages);
    SetWarningDialogFunction(&TwoPagesDialog);
    SetMonitorSleepFunction(&ShortSleep);
    // Both monitors start from the same session state and differ only in host and cookie, which
    // TwoPages uses to tell them apart.
    SessionTarget target = SessionTarget::FromSessionState();
    target.portal.host = L"a.example.test";
    target.portal.cookie = L"a";
    const std::shared_ptr<SessionMonitor> a = StartSessionMonitor(target);
    target.portal.host = L"b.example.test";
    target.portal.cookie = L"b";
    const std::shared_ptr<SessionMonitor> b = StartSessionMonitor(target);
    ASSERT_TRUE(a && b);

    // Page a's expired warning ends page a's monitor only.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(a->Thread(), 20000));
    const int bPolls = g_pagePolls[1];
    for (int waited = 0; waited < 20000 && g_pagePolls[1] < bPolls + 5; waited += 10) {
        ::Sleep(10);
    }
    EXPECT_GE(g_pagePolls[1], bPolls + 5) << "page b's monitor stopped polling";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(b->Thread(), 0));

    EXPECT_EQ(1, g_pageDialogs[0].load());
    EXPECT_GE(g_pageDialogs[1].load(), 2);
    // At most one dialog was open at a time, and every reset-idle came from page b with its own
    // cookie.
    EXPECT_EQ(1, g_mostOpenDialogs.load()) << "two warnings were open at once";
    EXPECT_EQ(0, g_resetsForOtherPage.load());
    // Stops page b's monitor, the one still running.
    EXPECT_TRUE(RequestMonitorStop().WaitForEnd(5000));
}
