// The modal timeout warning dialog with its countdown.
#define ORVEL_LOG_FILE L"OrvelInstallProxyAuth.cpp"

#include <windows.h>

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

// The module (DLL or program) whose resources hold the dialog template.
HMODULE ResourceModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ResourceModule), &module);
    return module;
}

// Centres the dialog over its owner, or over the work area of its monitor when it has none.
void CentreDialog(HWND dialog) {
    RECT window = {};
    if (!::GetWindowRect(dialog, &window)) {
        return;
    }
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof(monitor);
    ::GetMonitorInfoW(::MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT area = monitor.rcWork;
    HWND owner = ::GetWindow(dialog, GW_OWNER);
    if (owner != nullptr && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
        ::GetWindowRect(owner, &area);
    }
    const LONG width = window.right - window.left;
    const LONG height = window.bottom - window.top;
    LONG x = area.left + ((area.right - area.left) - width) / 2;
    LONG y = area.top + ((area.bottom - area.top) - height) / 2;
    // Keep the whole dialog on its monitor's work area.
    const RECT& work = monitor.rcWork;
    if (x + width > work.right)
        x = work.right - width;
    if (y + height > work.bottom)
        y = work.bottom - height;
    if (x < work.left)
        x = work.left;
    if (y < work.top)
        y = work.top;
    ::SetWindowPos(dialog, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

INT_PTR CProxyAuthenDialog::Show() {
    return ::DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_SESSION_WARNING),
                             ::GetActiveWindow(), &CProxyAuthenDialog::DialogProc,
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
    HWND text = ::GetDlgItem(dialog, IDC_SESSION_WARNING_TEXT);
    CentreDialog(dialog);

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
    ::SetWindowTextW(text, g_strWarningText.get().c_str());
    if (g_uTimeLeft != 0) {
        g_uTimerId = static_cast<uint32_t>(::SetTimer(dialog, kCountdownTimerId, 1000, nullptr));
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
        return;
    }
    // The count has run out: close as a No and ask the monitor to stop.
    g_bExitThread = 1;
    Close(kNo);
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
