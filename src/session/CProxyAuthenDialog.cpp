// The modal timeout warning dialog with its countdown.
#define ORVEL_LOG_FILE L"OrvelInstallProxyAuth.cpp"

#include <windows.h>

#include <cwchar>

#include "common/DialogPlacement.h"
#include "common/Loglib.h"
#include "common/SessionState.h"
#include "session/CProxyAuthenDialog.h"
#include "session/WarningDialogResource.h"

const wchar_t kLifeWarningText[] =
    L"Your session will be terminated due to life timeout, would you like to extend the session ?";
const wchar_t kIdleWarningText[] =
    L"Your session will be terminated due to idle timeout, would you like to activate the "
    L"session ?";

namespace {

constexpr UINT_PTR kCountdownTimerId = 100;
// The line below the question while the countdown runs; %u is the count of seconds left.
constexpr wchar_t kTimeLeftFormat[] = L"This window closes in %u s.";

}  // namespace

INT_PTR CProxyAuthenDialog::Show() {
    return ::DialogBoxParamW(DialogResourceModule(), MAKEINTRESOURCEW(IDD_SESSION_WARNING),
                             ::GetActiveWindow(), &CProxyAuthenDialog::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CProxyAuthenDialog::ShowFrom(const DLGTEMPLATE* dialogTemplate) {
    return ::DialogBoxIndirectParamW(DialogResourceModule(), dialogTemplate, ::GetActiveWindow(),
                                     &CProxyAuthenDialog::DialogProc,
                                     reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CProxyAuthenDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam,
                                                LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CProxyAuthenDialog*>(lParam);
        ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        self->OnInitDialog(dialog);
        return TRUE;  // the default button takes the focus
    }
    auto* self = reinterpret_cast<CProxyAuthenDialog*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    if (self == nullptr) {
        return FALSE;
    }
    switch (message) {
        case WM_TIMER:
            self->OnTimer();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    self->Close(kYes);
                    return TRUE;
                case IDCANCEL:  // No, Esc and the close box
                    self->Close(kNo);
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

void CProxyAuthenDialog::OnInitDialog(HWND dialog) {
    dialog_ = dialog;
    g_uTimeLeft = 0;
    if (g_uLifeTime != 0) {
        g_strWarningText = kLifeWarningText;
        g_uTimeLeft = g_uLifeTime.load();
    } else if (g_uIdleTime != 0) {
        g_strWarningText = kIdleWarningText;
        g_uTimeLeft = g_uIdleTime.load();
    }

    if (g_uTimerId != 0) {
        ::KillTimer(dialog, g_uTimerId);
        g_uTimerId = 0;
    }
    // The whole question must be readable in whatever font the dialog got: the text grows (and
    // the dialog with it) before the dialog is placed.
    ::SetDlgItemTextW(dialog, IDC_SESSION_WARNING_TEXT, g_strWarningText.get().c_str());
    FitStaticTextHeight(dialog, IDC_SESSION_WARNING_TEXT);
    CentreDialog(dialog);
    ::SetDlgItemTextW(dialog, IDC_SESSION_WARNING_TIME_LEFT, L"");
    if (g_uTimeLeft != 0) {
        g_uTimerId =
            static_cast<uint32_t>(::SetTimer(dialog, kCountdownTimerId, tickPeriodMs_, nullptr));
        // The first tick happens at once.
        ::SendMessageW(dialog, WM_TIMER, kCountdownTimerId, 0);
    }
}

void CProxyAuthenDialog::OnTimer() {
    ORVEL_LOG(LOG_INFO, L"OnTimer: start, g_uLifeTime is %d, g_uIdleTime:%d, g_uTimeLeft:%d\n",
              g_uLifeTime.load(), g_uIdleTime.load(), g_uTimeLeft.load());
    if (g_bExitThread != 0) {
        ORVEL_LOG(LOG_INFO, L"OnTimer: g_bExitThread is TRUE, exit time and dialog.\n");
        Close(kNo);
        return;
    }
    if (g_uTimeLeft != 0 && (g_uLifeTime != 0 || g_uIdleTime != 0)) {
        --g_uTimeLeft;
        ShowTimeLeft();
        return;
    }
    // The count has run out: close as a No and ask the monitor to stop.
    g_bExitThread = 1;
    Close(kNo);
}

// Shows the count of seconds left on the line below the question.
void CProxyAuthenDialog::ShowTimeLeft() {
    wchar_t line[64] = {};
    std::swprintf(line, ARRAYSIZE(line), kTimeLeftFormat, g_uTimeLeft.load());
    ::SetDlgItemTextW(dialog_, IDC_SESSION_WARNING_TIME_LEFT, line);
}

void CProxyAuthenDialog::StopTimer() {
    if (g_uTimerId != 0) {
        ::KillTimer(dialog_, g_uTimerId);
        g_uTimerId = 0;
    }
}

void CProxyAuthenDialog::Close(INT_PTR result) {
    StopTimer();
    ::EndDialog(dialog_, result);
}
