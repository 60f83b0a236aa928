// The warning dialog shown for real; needs a display (the test script starts Xvfb).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "SessionTestSupport.h"
#include "support/DialogLayout.h"
#include "session/SessionMonitor.h"
#include "session/CProxyAuthenDialog.h"
#include "session/WarningDialogResource.h"

using sessiontest::ScopedTestSeams;
using sessiontest::ScriptedPortal;
using testsupport::Inside;
using testsupport::MeasureText;
using testsupport::RectInDialog;
using testsupport::TextSpace;

namespace {

using Clock = std::chrono::steady_clock;

HWND WaitForWarningWindow(int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        HWND window = ::FindWindowW(L"#32770", L"Warning");
        if (window != nullptr && ::IsWindowVisible(window)) {
            return window;
        }
        ::Sleep(20);
    }
    return nullptr;
}

std::wstring WarningText(HWND window) {
    wchar_t text[512] = {};
    ::GetDlgItemTextW(window, IDC_SESSION_WARNING_TEXT, text, 511);
    return text;
}

// Runs action on the dialog from another thread once it is on screen.
class DialogDriver {
public:
    explicit DialogDriver(std::function<void(HWND)> action)
        : thread_([this, action] {
              HWND window = WaitForWarningWindow();
              found_ = window != nullptr;
              if (window != nullptr) {
                  text_ = WarningText(window);
                  action(window);
              }
          }) {}
    ~DialogDriver() { Join(); }
    void Join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool found() const { return found_; }
    const std::wstring& text() const { return text_; }

private:
    std::atomic<bool> found_{false};
    std::wstring text_;
    std::thread thread_;
};

void Press(HWND window, int id) {
    ::PostMessageW(::GetDlgItem(window, id), BM_CLICK, 0, 0);
}

// A tick period no test outlasts: the ticks come only from the test.
constexpr UINT kNoRealTicks = 10 * 60 * 1000;

std::wstring TimeLeftLine(HWND window) {
    wchar_t text[128] = {};
    ::GetDlgItemTextW(window, IDC_SESSION_WARNING_TIME_LEFT, text, ARRAYSIZE(text));
    return text;
}

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class WarningDialogTest : public testing::Test {
protected:
    ScopedTestSeams seams_;
};

TEST_F(WarningDialogTest, MonitorShowsTheLifeWarningAndYesExtendsTheSession) {
    ScriptedPortal::Instance().Add(L"warning-time",
                                   L"ret:1,idle_warning:300,life_warning:600,life_extension:60");
    ScriptedPortal::Instance().Add(L"get-timeleft", L"ret:1,idle_left:5000,life_left:500");
    ScriptedPortal::Instance().Add(L"extend-life", L"ret:1");
    DialogDriver driver([](HWND window) { Press(window, IDOK); });
    EXPECT_EQ(0u, RunSessionExtension(nullptr));
    driver.Join();
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(kLifeWarningText, driver.text());
    const std::vector<std::wstring> expected = {L"warning-time", L"get-timeleft", L"extend-life",
                                                L"get-timeleft"};
    EXPECT_EQ(expected, ScriptedPortal::Instance().Operations());
    EXPECT_EQ(0u, g_bExitThread.load());
    EXPECT_EQ(1u, g_bEnableLifeDialog.load());
    EXPECT_EQ(0u, g_uTimerId.load());
}

TEST_F(WarningDialogTest, MonitorShowsTheIdleWarningAndNoTurnsItOff) {
    ScriptedPortal::Instance().Add(L"warning-time", L"ret:1,idle_warning:300,life_warning:600");
    ScriptedPortal::Instance().Add(L"get-timeleft", L"ret:1,idle_left:250,life_left:5000");
    DialogDriver driver([](HWND window) { Press(window, IDCANCEL); });
    EXPECT_EQ(0u, RunSessionExtension(nullptr));
    driver.Join();
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(kIdleWarningText, driver.text());
    EXPECT_EQ(0u, g_bEnableIdleDialog.load());
    EXPECT_EQ(1u, g_bEnableLifeDialog.load());
    EXPECT_EQ(0u, g_bExitThread.load());
}

TEST_F(WarningDialogTest, AnUnansweredWarningEndsTheMonitor) {
    ScriptedPortal::Instance().Add(L"warning-time", L"ret:1,idle_warning:300,life_warning:600");
    ScriptedPortal::Instance().Add(L"get-timeleft", L"ret:1,idle_left:5000,life_left:1");
    ScriptedPortal::Instance().Add(L"get-timeleft", L"ret:1,idle_left:5000,life_left:5000");
    DialogDriver driver([](HWND) {});
    EXPECT_EQ(0u, RunSessionExtension(nullptr));
    driver.Join();
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(1u, g_bExitThread.load());
    EXPECT_EQ(0u, g_bThreadRunning.load());
    EXPECT_EQ(0u, g_bEnableLifeDialog.load());
    const std::vector<std::wstring> expected = {L"warning-time", L"get-timeleft"};
    EXPECT_EQ(expected, ScriptedPortal::Instance().Operations());
}

// Upper bounds on a dialog under Xvfb: its countdown plus this margin for a busy machine; what
// they guard against is a countdown that does not end (or the 20 s stop handshake).
constexpr double kDialogMarginSeconds = 5.0;

TEST_F(WarningDialogTest, ExpiredCountdownReturnsNoAndAsksTheMonitorToStop) {
    struct Case {
        uint32_t lifeTime;
        uint32_t idleTime;
        const wchar_t* text;
        double minSeconds;
        double maxSeconds;
    };
    const Case cases[] = {
        {2, 0, kLifeWarningText, 1.5, 2.0 + kDialogMarginSeconds},
        {0, 1, kIdleWarningText, 0.6, 1.0 + kDialogMarginSeconds},
        {1, 5, kLifeWarningText, 0.6, 1.0 + kDialogMarginSeconds},  // the life text and count
    };
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        g_uLifeTime = c.lifeTime;
        g_uIdleTime = c.idleTime;
        DialogDriver driver([](HWND) {});
        const Clock::time_point start = Clock::now();
        CProxyAuthenDialog dialog;
        EXPECT_EQ(CProxyAuthenDialog::kNo, dialog.Show());
        const double elapsed = SecondsSince(start);
        driver.Join();
        EXPECT_EQ(c.text, driver.text());
        EXPECT_GE(elapsed, c.minSeconds);
        EXPECT_LE(elapsed, c.maxSeconds);
        EXPECT_EQ(1u, g_bExitThread.load());
        EXPECT_EQ(0u, g_uTimerId.load());
        EXPECT_EQ(0u, g_uTimeLeft.load());
    }
}

TEST_F(WarningDialogTest, ExitFlagClosesTheOpenDialogAtTheNextTick) {
    g_uIdleTime = 60;
    Clock::time_point flagged;
    DialogDriver driver([&flagged](HWND) {
        flagged = Clock::now();
        g_bExitThread = 1;  // what StopVPN does
    });
    CProxyAuthenDialog dialog;
    EXPECT_EQ(CProxyAuthenDialog::kNo, dialog.Show());
    driver.Join();
    EXPECT_LE(SecondsSince(flagged), 1.0 + kDialogMarginSeconds);
    EXPECT_EQ(0u, g_uTimerId.load());
    EXPECT_GT(g_uTimeLeft.load(), 50u);
}

TEST_F(WarningDialogTest, YesNoAndCloseResultsLeaveTheExitFlag) {
    struct Case {
        std::function<void(HWND)> action;
        INT_PTR expected;
    };
    const Case cases[] = {
        {[](HWND w) { Press(w, IDOK); }, CProxyAuthenDialog::kYes},
        {[](HWND w) { Press(w, IDCANCEL); }, CProxyAuthenDialog::kNo},
        {[](HWND w) { ::PostMessageW(w, WM_CLOSE, 0, 0); }, CProxyAuthenDialog::kNo},
        {[](HWND w) { ::PostMessageW(w, WM_COMMAND, IDOK, 0); }, CProxyAuthenDialog::kYes},
    };
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        g_uLifeTime = 30;
        DialogDriver driver(c.action);
        CProxyAuthenDialog dialog;
        EXPECT_EQ(c.expected, dialog.Show());
        driver.Join();
        EXPECT_EQ(0u, g_bExitThread.load());
        EXPECT_EQ(0u, g_uTimerId.load());
    }
}

TEST_F(WarningDialogTest, OpensCentredTopmostWithItsControls) {
    g_uIdleTime = 30;
    RECT window = {};
    RECT work = {};
    LONG exStyle = 0;
    bool hasIcon = false;
    std::wstring yes, no;
    DialogDriver driver([&](HWND w) {
        ::GetWindowRect(w, &window);
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        exStyle = ::GetWindowLongW(w, GWL_EXSTYLE);
        hasIcon = ::SendDlgItemMessageW(w, IDC_SESSION_WARNING_ICON, STM_GETICON, 0, 0) != 0;
        wchar_t text[32] = {};
        ::GetDlgItemTextW(w, IDOK, text, 31);
        yes = text;
        ::GetDlgItemTextW(w, IDCANCEL, text, 31);
        no = text;
        Press(w, IDCANCEL);
    });
    CProxyAuthenDialog dialog;
    EXPECT_EQ(CProxyAuthenDialog::kNo, dialog.Show());
    driver.Join();
    EXPECT_NE(0, exStyle & WS_EX_TOPMOST);
    EXPECT_TRUE(hasIcon);
    EXPECT_EQ(L"Yes", yes);
    EXPECT_EQ(L"No", no);
    const LONG centreX = (window.left + window.right) / 2;
    const LONG centreY = (window.top + window.bottom) / 2;
    EXPECT_NEAR((work.left + work.right) / 2, centreX, 2);
    EXPECT_NEAR((work.top + work.bottom) / 2, centreY, 2);
}

}  // namespace

namespace {

// The faces the dialog is opened in: the template's own font as this system maps it, and the faces
// Windows maps the dialog font to ("MS Shell Dlg" and "MS Shell Dlg 2").
const wchar_t* const kFaces[] = {nullptr, L"Microsoft Sans Serif", L"Tahoma"};

// Opens the warning dialog from its template, in face unless that is null.
INT_PTR ShowInFace(CProxyAuthenDialog& dialog, const wchar_t* face) {
    if (face == nullptr) {
        return dialog.Show();
    }
    const std::vector<WORD> copy =
        testsupport::TemplateWithFace(::GetModuleHandleW(nullptr), IDD_SESSION_WARNING, face);
    EXPECT_FALSE(copy.empty());
    return copy.empty() ? -1 : dialog.ShowFrom(reinterpret_cast<const DLGTEMPLATE*>(copy.data()));
}

TEST_F(WarningDialogTest, TheWholeQuestionAndTheTimeLeftShowAboveTheButtons) {
    struct Case {
        uint32_t lifeTime;
        uint32_t idleTime;
        const wchar_t* text;
    };
    const Case cases[] = {{30, 0, kLifeWarningText}, {0, 30, kIdleWarningText}};
    for (const wchar_t* face : kFaces) {
        for (const Case& c : cases) {
            ScopedTestSeams seams;
            g_uLifeTime = c.lifeTime;
            g_uIdleTime = c.idleTime;
            TextSpace question, timeLeft;
            RECT client = {}, questionRect = {}, timeLeftRect = {}, iconRect = {}, yesRect = {},
                 noRect = {};
            wchar_t timeLeftClass[32] = {};
            LONG timeLeftStyle = 0;
            DialogDriver driver([&](HWND w) {
                question = MeasureText(::GetDlgItem(w, IDC_SESSION_WARNING_TEXT));
                timeLeft = MeasureText(::GetDlgItem(w, IDC_SESSION_WARNING_TIME_LEFT));
                ::GetClientRect(w, &client);
                questionRect = RectInDialog(w, IDC_SESSION_WARNING_TEXT);
                timeLeftRect = RectInDialog(w, IDC_SESSION_WARNING_TIME_LEFT);
                iconRect = RectInDialog(w, IDC_SESSION_WARNING_ICON);
                yesRect = RectInDialog(w, IDOK);
                noRect = RectInDialog(w, IDCANCEL);
                HWND line = ::GetDlgItem(w, IDC_SESSION_WARNING_TIME_LEFT);
                ::GetClassNameW(line, timeLeftClass, ARRAYSIZE(timeLeftClass));
                timeLeftStyle = ::GetWindowLongW(line, GWL_STYLE);
                Press(w, IDCANCEL);
            });
            CProxyAuthenDialog dialog(kNoRealTicks);
            EXPECT_EQ(CProxyAuthenDialog::kNo, ShowInFace(dialog, face));
            driver.Join();
            SCOPED_TRACE(testing::Message()
                         << "face " << (face ? face : L"of the template") << ", measured in "
                         << question.face << "; question needs " << question.needed.cx << "x"
                         << question.needed.cy << " of " << question.client.cx << "x"
                         << question.client.cy);
            ASSERT_TRUE(driver.found());
            EXPECT_EQ(c.text, question.text);
            EXPECT_TRUE(question.Fits());
            EXPECT_EQ(L"This window closes in 29 s.", timeLeft.text);
            EXPECT_TRUE(timeLeft.Fits());
            EXPECT_TRUE(Inside(questionRect, client));
            EXPECT_TRUE(Inside(timeLeftRect, client));
            EXPECT_TRUE(Inside(yesRect, client));
            EXPECT_TRUE(Inside(noRect, client));
            EXPECT_LE(questionRect.bottom, timeLeftRect.top);
            EXPECT_LE(timeLeftRect.bottom, yesRect.top);
            EXPECT_LE(timeLeftRect.bottom, noRect.top);
            EXPECT_LE(iconRect.right, questionRect.left);
            // A plain static text, as screen readers read it.
            EXPECT_STREQ(L"Static", timeLeftClass);
            EXPECT_EQ(SS_LEFT, timeLeftStyle & SS_TYPEMASK);
            EXPECT_EQ(0, timeLeftStyle & SS_NOTIFY);
        }
    }
}

TEST_F(WarningDialogTest, TheTimeLeftLineShowsTheCountAtEveryTick) {
    struct Case {
        uint32_t lifeTime;
        uint32_t idleTime;
        const wchar_t* afterFirstTick;
        uint32_t countAfterFirstTick;
        const wchar_t* afterTwoMore;
        uint32_t countAfterTwoMore;
    };
    const Case cases[] = {
        {30, 0, L"This window closes in 29 s.", 29, L"This window closes in 27 s.", 27},
        {0, 5, L"This window closes in 4 s.", 4, L"This window closes in 2 s.", 2},
    };
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        g_uLifeTime = c.lifeTime;
        g_uIdleTime = c.idleTime;
        std::wstring first, later;
        uint32_t firstCount = 0, laterCount = 0;
        DialogDriver driver([&](HWND w) {
            first = TimeLeftLine(w);
            firstCount = g_uTimeLeft;
            ::SendMessageW(w, WM_TIMER, 100, 0);
            ::SendMessageW(w, WM_TIMER, 100, 0);
            later = TimeLeftLine(w);
            laterCount = g_uTimeLeft;
            Press(w, IDCANCEL);
        });
        CProxyAuthenDialog dialog(kNoRealTicks);
        EXPECT_EQ(CProxyAuthenDialog::kNo, dialog.Show());
        driver.Join();
        ASSERT_TRUE(driver.found());
        EXPECT_EQ(c.countAfterFirstTick, firstCount);
        EXPECT_EQ(c.afterFirstTick, first);
        EXPECT_EQ(c.countAfterTwoMore, laterCount);
        EXPECT_EQ(c.afterTwoMore, later);
        EXPECT_EQ(0u, g_bExitThread.load());
    }
}

TEST_F(WarningDialogTest, WithoutACountdownTheTimeLeftLineIsEmpty) {
    g_strWarningText = kIdleWarningText;  // left from an earlier showing
    std::wstring line = L"unread";
    DialogDriver driver([&](HWND w) {
        line = TimeLeftLine(w);
        Press(w, IDCANCEL);
    });
    CProxyAuthenDialog dialog(kNoRealTicks);
    EXPECT_EQ(CProxyAuthenDialog::kNo, dialog.Show());
    driver.Join();
    ASSERT_TRUE(driver.found());
    EXPECT_EQ(kIdleWarningText, driver.text());
    EXPECT_EQ(L"", line);
    EXPECT_EQ(0u, g_uTimerId.load());
}

}  // namespace
