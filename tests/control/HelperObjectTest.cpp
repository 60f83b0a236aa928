// The control object driven in-process, with a stand-in monitor thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/SessionState.h"
#include "control/CRozerirOzuzadHelper.h"
#include "control/ComModule.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"
#include "support/ScopedGuards.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since start, in seconds, used to check that stop and release calls come back within
// a bound; steady_clock is not moved by changes to the system clock.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Stand-in monitors: the cooperative one leaves when asked, the stuck one only when the test
// lets it go.
HANDLE g_monitorStarted = nullptr;
// Manual-reset (see SetUp), so once the last monitor signals it, it stays set for any later wait.
// g_monitorStarted is auto-reset, so each wait on it takes exactly one start.
HANDLE g_monitorEnded = nullptr;
// Manual-reset. TearDown sets it so a StuckMonitor can return even when the test never lets it go.
HANDLE g_releaseStuck = nullptr;
// Number of CooperativeMonitor threads still in their loop. Several monitor threads change it at
// once, hence the Interlocked calls.
volatile LONG g_monitorsRunning = 0;
// Every CooperativeMonitor and StuckMonitor start raises this. TearDown waits for g_monitorEnded
// only when it is above zero, so tests that start no such monitor skip the 5 s wait.
volatile LONG g_monitorsStarted = 0;

// Runs on the thread the control object starts, with that object's SessionMonitor as its
// parameter. It calls Pause(10) until Pause returns false, then leaves. Example: two DetectSession
// calls start two of these, so g_monitorsRunning goes 1, 2 and then 1, 0 on stop, and only the
// decrement that reaches zero signals g_monitorEnded.
DWORD WINAPI CooperativeMonitor(LPVOID parameter) {
    auto* monitor = static_cast<SessionMonitor*>(parameter);
    InterlockedIncrement(&g_monitorsStarted);
    InterlockedIncrement(&g_monitorsRunning);
    // Signalled after both counters are raised, so a test woken by g_monitorStarted already sees
    // this thread in g_monitorsRunning.
    SetEvent(g_monitorStarted);
    while (monitor->Pause(10)) {
    }
    if (InterlockedDecrement(&g_monitorsRunning) == 0)
        SetEvent(g_monitorEnded);
    return 0;
}

// Ignores its parameter and blocks until g_releaseStuck is set, so nothing the control object does
// ends it. It raises g_monitorsStarted but not g_monitorsRunning, and signals g_monitorEnded
// itself once released.
DWORD WINAPI StuckMonitor(LPVOID) {
    InterlockedIncrement(&g_monitorsStarted);
    SetEvent(g_monitorStarted);
    WaitForSingleObject(g_releaseStuck, INFINITE);
    SetEvent(g_monitorEnded);
    return 0;
}

// Fails part way through, the way an allocation failure inside the monitor would.
DWORD WINAPI ThrowingMonitor(LPVOID) {
    // Signals before throwing, so the test's wait on g_monitorStarted succeeds. It raises neither
    // counter, so TearDown does not wait for it.
    SetEvent(g_monitorStarted);
    throw std::runtime_error("monitor failed");
}

// The real monitor captures nothing from the machine's proxy settings here.
void NoCaptureClear(int) {}
// Reports success for every save without storing anything, so the capture installed in SetUp never
// reports a failure.
bool NoCaptureSave(bool, const wchar_t*, const char*, bool, int) {
    return true;
}

// Each test gets a fresh apartment, fresh events and counters, CooperativeMonitor and the no-op
// proxy capture installed, and one object in helper_. TearDown undoes these and checks that the
// module lock count is back to zero.
class HelperObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Single-threaded apartment on the test thread, matched by CoUninitialize at the end of
        // TearDown.
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        g_monitorStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        g_monitorEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_releaseStuck = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_monitorsRunning = 0;
        g_monitorsStarted = 0;
        // These flags are globals that outlive each test; several tests leave g_bExitThread at 1,
        // so they are cleared here.
        g_bExitThread = 0;
        g_bThreadRunning = 0;
        // Saved so TearDown can restore it. A test that installs another procedure later does not
        // change this saved value.
        previous_ = SetSessionMonitorProc(&CooperativeMonitor);
        previousCapture_ = SetBrowserProxyCapture({&NoCaptureClear, &NoCaptureSave});
        // Creates the object directly with no outer object, asking for the scripting interface. An
        // ASSERT here ends the test before its body runs if creation fails.
        ASSERT_EQ(CCRozerirOzuzadHelper::CreateInstance(nullptr, IID_ICRozerirOzuzadHelper,
                                                        reinterpret_cast<void**>(helper_.Put())),
                  S_OK);
    }
    void TearDown() override {
        // The helper is released before the stuck monitor is let go and before the monitor
        // procedure and capture are restored, so its final release still runs with this test's
        // setup.
        helper_.Reset();
        // Lets any StuckMonitor return; setting the event when none is waiting has no effect on
        // the test.
        SetEvent(g_releaseStuck);
        if (g_monitorsStarted > 0)
            WaitForSingleObject(g_monitorEnded, 5000);
        SetSessionMonitorProc(previous_);
        SetBrowserProxyCapture(previousCapture_);
        for (HANDLE* h : {&g_monitorStarted, &g_monitorEnded, &g_releaseStuck})
            CloseHandle(*h);
        // Any object reference or server lock a test leaks shows up here as a nonzero count.
        EXPECT_EQ(OrvelModule().LockCount(), 0);
        CoUninitialize();
    }

    // Copies host and packed into BSTRs, keeping null as null so null inputs can be tested, and
    // calls DetectSession on `on` or else helper_ with a null last argument. Both strings are
    // freed right after the call, so anything the object keeps from them must already be copied.
    HRESULT Detect(const wchar_t* host, unsigned short port, const wchar_t* packed,
                   unsigned short browser, unsigned short interval, unsigned int extension,
                   ICRozerirOzuzadHelper* on = nullptr) {
        BSTR h = host ? SysAllocString(host) : nullptr;
        BSTR p = packed ? SysAllocString(packed) : nullptr;
        HRESULT hr = (on ? on : helper_.Get())
                         ->DetectSession(h, port, p, browser, interval, extension, nullptr);
        // SysFreeString accepts null, so the null cases need no check.
        SysFreeString(h);
        SysFreeString(p);
        return hr;
    }

    // The monitor procedure in place before SetUp; TearDown puts it back.
    SessionMonitorProc previous_ = nullptr;
    // The proxy capture in place before SetUp; TearDown puts it back.
    BrowserProxyCapture previousCapture_ = {};
    // The object under test. Tests reset it to drive its final release.
    ComPtr<ICRozerirOzuzadHelper> helper_;
};

// A stop or release that does not wait for a monitor is prompt: it ends well within this bound,
// which leaves room for a busy machine and still catches the 20 s stop handshake.
constexpr double kPromptSeconds = 5.0;

// DetectSession copies host, port, browser type and extension into the session globals, takes the
// cookie from the packed string, sets the three warning values to 0 and turns both dialogs on,
// whatever they were before. An interval of 0 gives a 5000 refresh interval; a nonzero interval
// such as 7 is kept as given.
TEST_F(HelperObjectTest, DetectSessionFillsTheSessionStateAndStartsTheMonitor) {
    // Set to values DetectSession must overwrite.
    g_uIdleWarningValue = 9;
    g_uLifeWarningValue = 9;
    g_uLifeEnlargeValue = 9;
    g_bEnableIdleDialog = 0;
    g_bEnableLifeDialog = 0;

    // The packed string is key=value pairs split by '@'. Only the VPNCookie value, "abc", is
    // expected in g_strCookie.
    ASSERT_EQ(
        Detect(L"gw.example", 8443, L"VPNCookie=abc@PortalLanguage=en@BrowserType=2", 2, 0, 77),
        S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);

    EXPECT_EQ(g_strHost, L"gw.example");
    EXPECT_EQ(g_uPort, 8443);
    EXPECT_EQ(g_strCookie, L"abc");
    EXPECT_EQ(g_uBrowserType, 2u);
    EXPECT_EQ(g_uRefreshInterval, 5000);
    EXPECT_EQ(g_uLifeExtensionByUser, 77u);
    EXPECT_EQ(g_uIdleWarningValue, 0u);
    EXPECT_EQ(g_uLifeWarningValue, 0u);
    EXPECT_EQ(g_uLifeEnlargeValue, 0u);
    EXPECT_EQ(g_bEnableIdleDialog, 1u);
    EXPECT_EQ(g_bEnableLifeDialog, 1u);

    // An empty packed string clears the earlier cookie "abc" rather than keeping it, and the call
    // starts a second monitor.
    ASSERT_EQ(Detect(L"gw.example", 443, L"", 0, 7, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_uRefreshInterval, 7);
    EXPECT_EQ(g_strCookie, L"");
    EXPECT_EQ(g_uLifeExtensionByUser, 0u);
}

TEST_F(HelperObjectTest, OddPackedStringsAndNullStringsNeverFail) {
    // Cookie value of 10240 characters, to check it is kept whole.
    const std::wstring big = L"VPNCookie=" + std::wstring(10240, L'c');
    // The cases cover a null and an empty packed string, a bare separator, a key in different
    // letter case, non-ASCII text around the pair, and the long value.
    struct Case {
        const wchar_t* packed;
        std::wstring cookie;
    } cases[] = {
        {nullptr, L""},
        {L"", L""},
        {L"@", L""},
        {L"vpnCOOKIE=k", L"k"},
        {L"\u00fc@VPNCookie=\u00e4\u00f6", L"\u00e4\u00f6"},
        {big.c_str(), std::wstring(10240, L'c')},
    };
    // Each call starts one more monitor. A null host is expected to leave g_strHost empty.
    for (const Case& c : cases) {
        EXPECT_EQ(Detect(nullptr, 0, c.packed, 0, 1, 0), S_OK);
        EXPECT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(g_strCookie, c.cookie);
        EXPECT_EQ(g_strHost, L"");
    }
}

// With no DetectSession first there is no thread to wait for. StopVPN still sets the exit flag to
// 1 and leaves the running flag at 0.
TEST_F(HelperObjectTest, StopVPNWithoutAMonitorReturnsAtOnceAndLeavesTheExitFlag) {
    auto start = Clock::now();
    EXPECT_EQ(helper_->StopVPN(), S_OK);
    EXPECT_LT(SecondsSince(start), kPromptSeconds);
    EXPECT_EQ(g_bExitThread, 1u);
    EXPECT_EQ(g_bThreadRunning, 0u);
}

TEST_F(HelperObjectTest, StopVPNStopsEveryRunningMonitor) {
    // Two DetectSession calls in a row start two monitors sharing the state.
    ASSERT_EQ(Detect(L"h", 1, L"VPNCookie=a", 1, 1, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(Detect(L"h", 1, L"VPNCookie=b", 1, 1, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);

    auto start = Clock::now();
    EXPECT_EQ(helper_->StopVPN(), S_OK);
    EXPECT_LT(SecondsSince(start), kPromptSeconds);
    // g_monitorEnded is set only when the count of running cooperative monitors reaches zero, so
    // this shows that both monitors left.
    EXPECT_EQ(WaitForSingleObject(g_monitorEnded, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_bThreadRunning, 0u);
}

// Two pages' gateways as the real monitors' requests reach them: polls are counted by host, and
// a request carrying another page's cookie (or going to a host no page named) is counted too.
struct PageGateway {
    // Compared as a std::wstring against target.host.
    const wchar_t* host;
    // The only cookie accepted for that host.
    const wchar_t* cookie;
};
// Two pages on separate loopback hosts; both must be reached on port 4443.
const PageGateway kPages[] = {{L"127.0.0.1", L"cookieA"}, {L"127.0.0.3", L"cookieB"}};
// Polls per page. Monitor threads increment these while the test thread reads them, so they are
// atomic.
std::atomic<int> g_pagePolls[2];
std::atomic<int> g_strayRequests{0};

std::wstring AnswerPage(const PortalTarget& target, const std::wstring& operation) {
    for (int page = 0; page < 2; ++page) {
        if (target.host != kPages[page].host)
            continue;
        if (target.cookie != kPages[page].cookie || target.port != 4443)
            break;
        if (operation == L"warning-time")
            return L"ret:1,idle_warning:10,life_warning:10";
        ++g_pagePolls[page];
        return L"ret:1,idle_left:5000,life_left:5000";
    }
    ++g_strayRequests;
    return L"";
}

// The monitors' waits, shortened: a one-second interval passes in about a tenth of a second.
void ShortSleep(DWORD) {
    // Ignores the requested duration and sleeps 1 ms, so monitor waits pass quickly.
    Sleep(1);
}

// Checks done every 10 ms and gives up once the slept time reaches timeoutMs. Only sleep time is
// counted, so the real time taken can be longer. Example: a timeout of 20000 allows up to 2001
// checks.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    for (int waited = 0; !done(); waited += 10) {
        if (waited >= timeoutMs)
            return false;
        Sleep(10);
    }
    return true;
}

// Uses the real monitor for both objects. The first monitor must keep polling its own host with
// its own cookie after the second page overwrites the session globals, and one StopVPN, on the
// first object, must end both monitors.
TEST_F(HelperObjectTest, ASecondPageLeavesTheFirstMonitorOnItsOwnGatewayAndStopVPNEndsBoth) {
    SetSessionMonitorProc(nullptr);  // the real monitor
    // The real monitors' requests go to AnswerPage for this test.
    testsupport::ScopedSeam<SessionRequestFunction> request(&SetSessionRequestFunction,
                                                            &AnswerPage);
    testsupport::ScopedSeam<MonitorSleepFunction> sleep(&SetMonitorSleepFunction, &ShortSleep);
    g_pagePolls[0] = 0;
    g_pagePolls[1] = 0;
    g_strayRequests = 0;
    // A second object, as a second page would create.
    ComPtr<ICRozerirOzuzadHelper> second;
    ASSERT_EQ(CCRozerirOzuzadHelper::CreateInstance(nullptr, IID_ICRozerirOzuzadHelper,
                                                    reinterpret_cast<void**>(second.Put())),
              S_OK);

    ASSERT_EQ(Detect(L"127.0.0.1", 4443, L"VPNCookie=cookieA", 1, 1, 0), S_OK);
    // The first monitor must poll at least 3 times before the second page starts, so it is already
    // running on the first page's values.
    ASSERT_TRUE(WaitUntil([] { return g_pagePolls[0] >= 3; }, 20000));
    ASSERT_EQ(Detect(L"127.0.0.3", 4443, L"VPNCookie=cookieB", 1, 1, 0, second.Get()), S_OK);
    EXPECT_EQ(g_strHost, L"127.0.0.3");  // the session state names the latest page
    // Snapshot, so the next wait asks for 10 more polls from the first monitor after the globals
    // name the second page.
    const int firstBefore = g_pagePolls[0];
    EXPECT_TRUE(WaitUntil(
        [firstBefore] { return g_pagePolls[1] >= 10 && g_pagePolls[0] >= firstBefore + 10; },
        20000))
        << g_pagePolls[0] << " " << g_pagePolls[1];
    // A request with a mismatched host, cookie or port would have been counted here.
    EXPECT_EQ(g_strayRequests, 0);
    // The running flag stays 1 while the monitors poll.
    EXPECT_EQ(g_bThreadRunning, 1u);

    // One page's StopVPN ends both monitors; nothing polls afterwards.
    auto start = Clock::now();
    EXPECT_EQ(helper_->StopVPN(), S_OK);
    // Tighter bound than kPromptSeconds: with 1 ms sleeps, the real monitors are expected to leave
    // quickly.
    EXPECT_LT(SecondsSince(start), 2.0);
    // StopVPN clears the running flag before it returns.
    EXPECT_EQ(g_bThreadRunning, 0u);
    const int polls = g_pagePolls[0] + g_pagePolls[1];
    // With 1 ms sleeps, 300 ms leaves room for many polls if any monitor were still running.
    Sleep(300);
    EXPECT_EQ(polls, g_pagePolls[0] + g_pagePolls[1]);
}

TEST_F(HelperObjectTest, ReleasingTheLastReferenceStopsTheMonitor) {
    ASSERT_EQ(Detect(L"h", 1, L"VPNCookie=a", 1, 1, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);
    auto start = Clock::now();
    helper_.Reset();
    // The release must not wait on the monitor for long, yet the monitor must end and the exit
    // flag must be set.
    EXPECT_LT(SecondsSince(start), kPromptSeconds);
    EXPECT_EQ(WaitForSingleObject(g_monitorEnded, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_bExitThread, 1u);
}

// The waits for the monitors' threads, counted on a virtual clock instead of waited.
std::atomic<DWORD> g_waitedMs{0};
// Adds the requested timeout to g_waitedMs and reports a timeout at once, so the caller acts as if
// the full time passed although none did. The sum shows the bound the caller used.
DWORD CountWait(DWORD, const HANDLE*, DWORD milliseconds) {
    g_waitedMs += milliseconds;
    return WAIT_TIMEOUT;
}

// StopVPN and the final release each give up on a monitor that never ends. The counted wait shows
// StopVPN using one 20000 ms wait and the release 40 waits of 500 ms, also 20000 in all. The
// elapsed time under 5 s shows none of it was really waited.
TEST_F(HelperObjectTest, StopAndReleaseGiveUpOnAStuckMonitorWithinTheirBounds) {
    SetSessionMonitorProc(&StuckMonitor);
    testsupport::ScopedSeam<MonitorThreadWaitFunction> wait(&SetMonitorThreadWaitFunction,
                                                            &CountWait);
    ASSERT_EQ(Detect(L"h", 1, L"VPNCookie=a", 1, 1, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);

    // StopVPN waits for the thread at most 20 s.
    g_waitedMs = 0;
    EXPECT_EQ(helper_->StopVPN(), S_OK);
    EXPECT_EQ(g_waitedMs.load(), 20000u);

    // The release: 40 waits of 500 ms.
    g_waitedMs = 0;
    auto start = Clock::now();
    helper_.Reset();
    EXPECT_EQ(g_waitedMs.load(), 20000u);
    EXPECT_LT(SecondsSince(start), 5.0);
    // The release leaves no module lock behind, even after giving up on the thread.
    EXPECT_EQ(OrvelModule().LockCount(), 0);
}

// Asking CreateInstance for an interface the object lacks fails with E_NOINTERFACE and a null out
// value. Destroying that object must not set the exit flag or stop the monitor another object
// already started.
TEST_F(HelperObjectTest, AFailedCreationLeavesOtherMonitorsRunning) {
    ASSERT_EQ(Detect(L"h", 1, L"VPNCookie=a", 1, 1, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);

    // The new object is never handed out: destroying it is no release by a page.
    void* object = reinterpret_cast<void*>(0x1);
    auto start = Clock::now();
    // The out value starts non-null, so the check below shows CreateInstance clears it on failure.
    EXPECT_EQ(CCRozerirOzuzadHelper::CreateInstance(nullptr, IID_IClassFactory, &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_LT(SecondsSince(start), kPromptSeconds);
    EXPECT_EQ(g_bExitThread, 0u);
    // The monitor started above still counts as running.
    EXPECT_EQ(g_monitorsRunning, 1);
    // A 200 ms timeout on g_monitorEnded shows the monitor has not left.
    EXPECT_EQ(WaitForSingleObject(g_monitorEnded, 200), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(HelperObjectTest, AFailingMonitorEndsQuietlyAndIsNoLongerWaitedFor) {
    SetSessionMonitorProc(&ThrowingMonitor);
    ASSERT_EQ(Detect(L"h", 1, L"VPNCookie=a", 1, 1, 0), S_OK);
    ASSERT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0);
    auto start = Clock::now();
    // StopVPN must not wait out its full bound for a monitor thread that ended by throwing.
    EXPECT_EQ(helper_->StopVPN(), S_OK);
    EXPECT_LT(SecondsSince(start), kPromptSeconds);
}

// These methods must return S_OK, write 0 or null over whatever the caller left in the out value,
// and accept a null out pointer.
TEST_F(HelperObjectTest, ShapeKeepingMethodsSucceedAndSetEveryOutParameter) {
    ICRozerirOzuzadHelper* h = helper_.Get();
    BSTR in = SysAllocString(L"in");
    // What a native caller may leave in an uninitialised out-parameter.
    const BSTR poisonText = reinterpret_cast<BSTR>(static_cast<ULONG_PTR>(0xDEADBEEF));
    const LONG poison = 0x5a5a5a5a;

    // Each helper calls the method through a member pointer once with a poisoned out value and
    // once with null; the name tags any failure. checkIndexed passes index 3, checkLookup passes
    // "in" for both inputs.
    auto checkLong = [&](const char* name,
                         HRESULT (STDMETHODCALLTYPE ICRozerirOzuzadHelper::*method)(LONG*)) {
        LONG value = poison;
        EXPECT_EQ((h->*method)(&value), S_OK) << name;
        EXPECT_EQ(value, 0) << name;
        EXPECT_EQ((h->*method)(nullptr), S_OK) << name;
    };
    auto checkIndexed =
        [&](const char* name,
            HRESULT (STDMETHODCALLTYPE ICRozerirOzuzadHelper::*method)(LONG, BSTR*)) {
            BSTR value = poisonText;
            EXPECT_EQ((h->*method)(3, &value), S_OK) << name;
            EXPECT_EQ(value, nullptr) << name;
            EXPECT_EQ((h->*method)(3, nullptr), S_OK) << name;
        };
    auto checkText = [&](const char* name,
                         HRESULT (STDMETHODCALLTYPE ICRozerirOzuzadHelper::*method)(BSTR*)) {
        BSTR value = poisonText;
        EXPECT_EQ((h->*method)(&value), S_OK) << name;
        EXPECT_EQ(value, nullptr) << name;
        EXPECT_EQ((h->*method)(nullptr), S_OK) << name;
    };
    auto checkLookup =
        [&](const char* name,
            HRESULT (STDMETHODCALLTYPE ICRozerirOzuzadHelper::*method)(BSTR, BSTR, BSTR*)) {
            BSTR value = poisonText;
            EXPECT_EQ((h->*method)(in, in, &value), S_OK) << name;
            EXPECT_EQ(value, nullptr) << name;
            EXPECT_EQ((h->*method)(in, in, nullptr), S_OK) << name;
        };

    checkLookup("GetUILanguage", &ICRozerirOzuzadHelper::GetUILanguage);
    checkLookup("GetKULLanguage", &ICRozerirOzuzadHelper::GetKULLanguage);
    checkLong("GetLaunchCommandCount", &ICRozerirOzuzadHelper::GetLaunchCommandCount);
    checkLong("GetDisconnectCommandCount", &ICRozerirOzuzadHelper::GetDisconnectCommandCount);
    checkLong("GetHostMapCount", &ICRozerirOzuzadHelper::GetHostMapCount);
    checkLong("GetDNSServerCount", &ICRozerirOzuzadHelper::GetDNSServerCount);
    checkLong("GetWINSServerCount", &ICRozerirOzuzadHelper::GetWINSServerCount);
    checkLong("GetSearchDomainCount", &ICRozerirOzuzadHelper::GetSearchDomainCount);
    checkLong("GetNetworkZoneCount", &ICRozerirOzuzadHelper::GetNetworkZoneCount);
    checkLong("GetVPNFlag", &ICRozerirOzuzadHelper::GetVPNFlag);
    checkLong("GetVPNStatus", &ICRozerirOzuzadHelper::GetVPNStatus);
    checkLong("GetLastError", &ICRozerirOzuzadHelper::GetLastError);
    checkIndexed("GetLaunchCommand", &ICRozerirOzuzadHelper::GetLaunchCommand);
    checkIndexed("GetDisconnectCommand", &ICRozerirOzuzadHelper::GetDisconnectCommand);
    checkIndexed("GetHostMap", &ICRozerirOzuzadHelper::GetHostMap);
    checkIndexed("GetDNSServer", &ICRozerirOzuzadHelper::GetDNSServer);
    checkIndexed("GetWINSServer", &ICRozerirOzuzadHelper::GetWINSServer);
    checkIndexed("GetSearchDomain", &ICRozerirOzuzadHelper::GetSearchDomain);
    checkIndexed("GetNetworkZone", &ICRozerirOzuzadHelper::GetNetworkZone);
    checkIndexed("GetLastErrorString", &ICRozerirOzuzadHelper::GetLastErrorString);
    checkIndexed("GetVPNStatusString", &ICRozerirOzuzadHelper::GetVPNStatusString);
    checkText("GetVirtualIP", &ICRozerirOzuzadHelper::GetVirtualIP);
    checkText("GetNetMask", &ICRozerirOzuzadHelper::GetNetMask);
    checkText("GetAppVersion", &ICRozerirOzuzadHelper::GetAppVersion);
    checkText("GetHostServer", &ICRozerirOzuzadHelper::GetHostServer);
    // Returns S_OK like the query methods.
    EXPECT_EQ(h->BrowserExitNotify(1), S_OK);

    // StartVPN logs only; its result is 0.
    LONG ret = poison;
    // Every input is given, and ret starts poisoned so the check shows it is written.
    EXPECT_EQ(h->StartVPN(in, 1, in, in, in, 2, &ret), S_OK);
    EXPECT_EQ(ret, 0);
    // Null strings and a null out pointer are accepted as well.
    EXPECT_EQ(h->StartVPN(nullptr, 1, nullptr, nullptr, nullptr, 2, nullptr), S_OK);
    EXPECT_EQ(h->UninstallVPN(nullptr), S_OK);
    // AttachEvent accepts a null second argument when called directly.
    EXPECT_EQ(h->AttachEvent(in, nullptr), S_OK);
    EXPECT_EQ(h->DetachEvent(nullptr), S_OK);

    SysFreeString(in);
}

// Invokes a method by name through IDispatch with arguments given first to last.
HRESULT InvokeByName(IDispatch* dispatch, const wchar_t* name, std::vector<VARIANT> args,
                     VARIANT* result = nullptr) {
    // The DISPID is looked up first, and a failed lookup is returned unchanged. args is taken by
    // value and reversed, because IDispatch::Invoke expects the last argument first.
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    // Example: for DetectSession(host, 443, packed, 1, 30, 0, null), reversed[0] is the null and
    // reversed[6] is host.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // Positional arguments only; there are no named arguments.
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // Invoke always gets a result slot; when the caller gives none, the result lands here and is
    // cleared.
    VARIANT ignored;
    VariantInit(&ignored);
    EXCEPINFO exception{};
    UINT argError = 0;
    hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                          result ? result : &ignored, &exception, &argError);
    VariantClear(&ignored);
    return hr;
}

// Wraps the given string without copying. The VARIANT must not be cleared, and the string must
// outlive it.
VARIANT Text(const wchar_t* s) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = const_cast<BSTR>(s);  // read-only use; DispInvoke copies what it converts
    return v;
}
// A 32-bit integer argument.
VARIANT Number(LONG n) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = n;
    return v;
}
// A VARIANT with only its type set. VT_ERROR with DISP_E_PARAMNOTFOUND is the marker for an
// optional argument the caller left out.
VARIANT OfType(VARTYPE type) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = type;
    if (type == VT_ERROR)
        V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// A reference to another VARIANT, which must outlive the returned value; the test points it at its
// local null.
VARIANT ByRef(VARIANT* target) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&v) = target;
    return v;
}

// The last argument of DetectSession, the sole argument of UninstallVPN and the second argument of
// AttachEvent are given as null, empty, the omitted marker, not at all, an empty VT_DISPATCH, or a
// reference to null. Each call through IDispatch must succeed and must still read the other
// arguments.
TEST_F(HelperObjectTest, ScriptCallsAcceptNullUndefinedOrMissingInterfaceArguments) {
    BSTR host = SysAllocString(L"gw");
    BSTR packed = SysAllocString(L"VPNCookie=viaDispatch");
    BSTR name = SysAllocString(L"f");
    // The same object reached by late binding, as a page script would call it.
    ComPtr<IDispatch> dispatch(helper_.Get());
    VARIANT null = OfType(VT_NULL);

    struct Case {
        const char* what;
        std::vector<VARIANT> lastArgs;
    } cases[] = {
        {"null", {OfType(VT_NULL)}},
        {"undefined", {OfType(VT_EMPTY)}},
        {"omitted", {OfType(VT_ERROR)}},
        {"missing", {}},
        {"null object", {OfType(VT_DISPATCH)}},
        {"null by reference", {ByRef(&null)}},
    };
    for (Case& c : cases) {
        // Cleared so the cookie check shows this call set it.
        g_strCookie.clear();
        std::vector<VARIANT> args = {Text(host), Number(443), Text(packed),
                                     Number(1),  Number(30),  Number(0)};
        args.insert(args.end(), c.lastArgs.begin(), c.lastArgs.end());
        EXPECT_EQ(InvokeByName(dispatch.Get(), L"DetectSession", args), S_OK) << c.what;
        EXPECT_EQ(WaitForSingleObject(g_monitorStarted, 5000), WAIT_OBJECT_0) << c.what;
        EXPECT_EQ(g_strCookie, L"viaDispatch") << c.what;

        EXPECT_EQ(InvokeByName(dispatch.Get(), L"UninstallVPN", c.lastArgs), S_OK) << c.what;
        std::vector<VARIANT> attach = {Text(name)};
        attach.insert(attach.end(), c.lastArgs.begin(), c.lastArgs.end());
        EXPECT_EQ(InvokeByName(dispatch.Get(), L"AttachEvent", attach), S_OK) << c.what;
    }

    // Other parameters keep their checks: a missing number is still an error, not a crash.
    EXPECT_NE(
        InvokeByName(dispatch.Get(), L"DetectSession", {Text(host), Number(443), Text(packed)}),
        S_OK);

    // Takes the method's return value; VariantClear releases whatever it holds.
    VARIANT count;
    VariantInit(&count);
    // With the failing short DetectSession call just above, this shows that a call with no
    // arguments still returns S_OK after that failure.
    EXPECT_EQ(InvokeByName(dispatch.Get(), L"GetLaunchCommandCount", {}, &count), S_OK);
    VariantClear(&count);

    SysFreeString(host);
    SysFreeString(packed);
    SysFreeString(name);
}

// For IDispatch exactly the two flags are offered and none is enabled at first. Setting stores the
// value under the mask, and the scripting interface's IID reports the same state. Clearing one
// flag keeps the other. An unsupported bit gives E_FAIL, an IID the object does not expose gives
// E_NOINTERFACE with both outs set to 0, and a null out gives E_POINTER.
TEST_F(HelperObjectTest, ObjectSafetyOffersExactlyTheScriptingOptions) {
    ComPtr<IObjectSafety> safety;
    ASSERT_EQ(helper_->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(safety.Put())),
              S_OK);
    const DWORD both = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

    // Both outs start at 99, so the checks show that each one is written.
    DWORD supported = 99, enabled = 99;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, both);
    EXPECT_EQ(enabled, 0u);

    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, both, both), S_OK);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_ICRozerirOzuzadHelper, &supported, &enabled),
              S_OK);
    EXPECT_EQ(enabled, both);
    // Mask holds only the data flag and the value is 0, so only that flag is cleared and the
    // caller flag stays enabled.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACESAFE_FOR_UNTRUSTED_DATA, 0),
              S_OK);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(enabled, static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER));

    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, INTERFACE_USES_DISPEX,
                                                INTERFACE_USES_DISPEX),
              E_FAIL);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IPersistStreamInit, both, both), E_NOINTERFACE);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IPersistStreamInit, &supported, &enabled),
              E_NOINTERFACE);
    EXPECT_EQ(supported, 0u);
    EXPECT_EQ(enabled, 0u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
}

// Error info is claimed with S_OK only for the scripting interface; IDispatch and IObjectSafety
// get S_FALSE.
TEST_F(HelperObjectTest, SupportsErrorInfoOnlyForItsScriptingInterface) {
    ComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(helper_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(info.Put())),
              S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_ICRozerirOzuzadHelper), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IObjectSafety), S_FALSE);
}

// A sink that answers for the event interface and counts its references.
class EventSink final : public IDispatch {
public:
    explicit EventSink(bool speaksEvents) : speaksEvents_(speaksEvents) {}
    // IUnknown and IDispatch are always answered; the event interface only when speaksEvents_ is
    // set, which is what Advise must see before it keeps a sink.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch ||
            (speaksEvents_ && iid == DIID__ICRozerirOzuzadHelperEvents)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Counts only and never deletes, since the sinks live on the test's stack and their counts are
    // read directly.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
    // Starts at 1 for the stack owner; the tests expect it back at 1 once every reference is
    // dropped.
    LONG refs = 1;

private:
    bool speaksEvents_;
};

TEST_F(HelperObjectTest, ConnectionPointKeepsAndDropsSinks) {
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(helper_->QueryInterface(IID_IConnectionPointContainer,
                                      reinterpret_cast<void**>(container.Put())),
              S_OK);
    ComPtr<IConnectionPoint> point;
    // Only the event interface has a connection point; other IIDs get CONNECT_E_NOCONNECTION.
    EXPECT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, point.Put()),
              CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(DIID__ICRozerirOzuzadHelperEvents, point.Put()), S_OK);

    IID iid{};
    EXPECT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, DIID__ICRozerirOzuzadHelperEvents);
    ComPtr<IConnectionPointContainer> back;
    EXPECT_EQ(point->GetConnectionPointContainer(back.Put()), S_OK);
    EXPECT_EQ(back.Get(), container.Get());

    EventSink sink(true), stranger(false);
    DWORD cookie = 0;
    // A sink without the event interface is refused, and its count stays 1, so no reference is
    // kept.
    EXPECT_EQ(point->Advise(&stranger, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(stranger.refs, 1);
    ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    // The connection point holds one reference per advised sink.
    EXPECT_EQ(sink.refs, 2);

    ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(connections.Put()), S_OK);
    CONNECTDATA data[2] = {};
    ULONG fetched = 0;
    // Two entries asked for and one connection present give S_FALSE and fetched 1. The returned
    // pUnk carries a reference the caller must release.
    EXPECT_EQ(connections->Next(2, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(data[0].dwCookie, cookie);
    data[0].pUnk->Release();
    connections.Reset();

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1);
    // A cookie is valid only once; a second Unadvise with it fails.
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);

    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.Put()), S_OK);
    IConnectionPoint* listed[2] = {};
    // The container lists exactly one connection point, the same one found above; Next adds a
    // reference, released below.
    EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], point.Get());
    listed[0]->Release();
}

// With no site GetSite returns E_FAIL. SetSite keeps the site, GetSite asks it for the requested
// IID, and SetSite(nullptr) drops the reference, so the count returns to 1.
TEST_F(HelperObjectTest, ObjectWithSiteKeepsTheSite) {
    ComPtr<IObjectWithSite> withSite;
    ASSERT_EQ(
        helper_->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(withSite.Put())),
        S_OK);
    ComPtr<IUnknown> site;
    EXPECT_EQ(withSite->GetSite(IID_IUnknown, reinterpret_cast<void**>(site.Put())), E_FAIL);

    EventSink siteObject(false);
    EXPECT_EQ(withSite->SetSite(&siteObject), S_OK);
    EXPECT_EQ(withSite->GetSite(IID_IDispatch, reinterpret_cast<void**>(site.Put())), S_OK);
    EXPECT_EQ(site.Get(), static_cast<IUnknown*>(&siteObject));
    site.Reset();
    EXPECT_EQ(withSite->SetSite(nullptr), S_OK);
    EXPECT_EQ(siteObject.refs, 1);
}

// A minimal outer object for aggregation: it forwards to the inner object for the control's
// interfaces.
class Outer final : public IUnknown {
public:
    // Answers IUnknown itself and passes every other IID to the inner object. The interfaces it
    // gets back count their references on this object.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner ? inner->QueryInterface(iid, object) : E_NOINTERFACE;
    }
    // Counts only and never deletes; the object lives on the test's stack.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }
    // The inner object's own IUnknown, as returned by an aggregated CreateInstance.
    IUnknown* inner = nullptr;
    LONG refs = 1;
};

// Aggregation is refused unless IID_IUnknown is asked for. With it, the inner interfaces report
// the outer identity and count on the outer object, and releasing the inner IUnknown runs the same
// final release as a standalone object, setting the exit flag.
TEST_F(HelperObjectTest, AggregatesUnderAnOuterObject) {
    Outer outer;
    void* object = nullptr;
    EXPECT_EQ(CCRozerirOzuzadHelper::CreateInstance(&outer, IID_IDispatch, &object),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);

    ASSERT_EQ(CCRozerirOzuzadHelper::CreateInstance(&outer, IID_IUnknown,
                                                    reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    ComPtr<ICRozerirOzuzadHelper> viaOuter;
    ASSERT_EQ(
        outer.QueryInterface(IID_ICRozerirOzuzadHelper, reinterpret_cast<void**>(viaOuter.Put())),
        S_OK);
    // The aggregated object's interfaces answer with the outer identity and count on it.
    ComPtr<IUnknown> identity;
    ASSERT_EQ(viaOuter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(identity.Put())),
              S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
    identity.Reset();
    // The reference held through viaOuter is counted on the outer object: 1 becomes 2 while it is
    // held.
    EXPECT_EQ(outer.refs, 2);
    viaOuter.Reset();
    EXPECT_EQ(outer.refs, 1);

    // Releasing the inner object runs the same final release.
    g_bExitThread = 0;
    // Releases the reference handed out by CreateInstance, which ends the inner object.
    outer.inner->Release();
    outer.inner = nullptr;
    EXPECT_EQ(g_bExitThread, 1u);
}

// GetClassObject serves only this class. LockServer moves the module lock count by one each way,
// and a live instance adds one lock until it is released.
TEST_F(HelperObjectTest, ClassObjectServesOnlyItsClassAndCountsServerLocks) {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(OrvelModule().GetClassObject(IID_IDispatch, IID_IClassFactory,
                                           reinterpret_cast<void**>(factory.Put())),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(OrvelModule().GetClassObject(CLSID_CRozerirOzuzadHelper, IID_IClassFactory,
                                           reinterpret_cast<void**>(factory.Put())),
              S_OK);
    LONG before = OrvelModule().LockCount();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(OrvelModule().LockCount(), before + 1);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(OrvelModule().LockCount(), before);

    ComPtr<IDispatch> second;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(second.Put())),
        S_OK);
    // The new instance holds one module lock while it is alive.
    EXPECT_EQ(OrvelModule().LockCount(), before + 1);
    second.Reset();
    EXPECT_EQ(OrvelModule().LockCount(), before);
}

}  // namespace
