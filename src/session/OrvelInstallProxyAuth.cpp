// The session status file and the timeout warning dialog.
#include <windows.h>
#include <shlobj.h>

#include <mutex>
#include <string>

#include "common/Handle.h"
#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/SessionState.h"
#include "common/Utility.h"
#include "session/SessionMonitor.h"
#include "session/SessionStatusFile.h"
#include "session/WarningDialog.h"
#include "session/WarningDialogResource.h"

namespace {

// Section and keys of the status file.
const wchar_t kStatusSection[] = L"SESSION_MANAGEMENT";
const wchar_t kThreadRunningKey[] = L"ThreadRunning";
const wchar_t kThreadExitedKey[] = L"ThreadExited";

// The status file's path and folder, computed once per process.
std::mutex g_statusPathLock;
// Empty until the first ComputeStatusPathOnce. After that, both stay fixed for the life of the
// process.
std::wstring g_statusFolder;
std::wstring g_statusPath;

// Fills the cached path when it is still unknown; true when this call computed it.
bool ComputeStatusPathOnce(std::wstring& folder, std::wstring& path) {
    // The lock makes concurrent first calls compute the path once and never see it half-written.
    std::lock_guard<std::mutex> guard(g_statusPathLock);
    bool computed = false;
    if (g_statusPath.empty()) {
        g_statusFolder = GetCurrentUserProxyConfDir(kProxyConfDirSessionExtension);
        g_statusPath = g_statusFolder + L"\\session.ini";
        computed = true;
    }
    // Copies are taken under the lock, so callers never read the globals unguarded.
    folder = g_statusFolder;
    path = g_statusPath;
    return computed;
}

// Any existing entry counts, a folder included.
bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Writes one flag of the status file; running selects the ThreadRunning failure text.
void SetStatusFlag(const wchar_t* key, int flag, bool running) {
    // Each call opens the file by its cached path and writes one key.
    INIFile file(GetSessionStatusFilePath());
    // Any nonzero flag is stored as 1.
    file.SetInt(kStatusSection, key, flag ? 1 : 0);
    if (!file.Save()) {
        if (running) {
            ORVEL_LOG(LOG_WARNING, L"SetFlag ThreadRunning: failed to write to disk, error is %d\n",
                      ::GetLastError());
        } else {
            ORVEL_LOG(LOG_WARNING, L"SetFlag ExitThread: failed to write to disk, error is %d\n",
                      ::GetLastError());
        }
    }
}

int GetStatusFlag(const wchar_t* key) {
    const std::wstring path = GetSessionStatusFilePath();
    // A missing file reads as 0 and is not created here.
    if (!FileExists(path)) {
        return 0;
    }
    INIFile file(path);
    // Only a stored 1 counts as set. For example, a stored 2 reads as 0.
    return file.GetInt(kStatusSection, key, 0) == 1 ? 1 : 0;
}

}  // namespace

std::wstring GetSessionStatusFilePath() {
    std::wstring folder;
    std::wstring path;
    ComputeStatusPathOnce(folder, path);
    return path;
}

// Computes the cached path and makes sure the status file exists, creating its folder and an empty
// file when needed.
void InitializeSessionThreadStatusPath() {
    std::wstring folder;
    std::wstring path;
    if (ComputeStatusPathOnce(folder, path)) {
        ORVEL_LOG(LOG_INFO, L"InitializeSessionThreadStatusPath:%s\n", path.c_str());
    } else {
        ORVEL_LOG(LOG_INFO, L"InitializeSessionThreadStatusPath: exist old path:%s\n",
                  path.c_str());
    }
    // An existing file is left untouched, contents and security included.
    if (FileExists(path)) {
        return;
    }

    ORVEL_LOG(LOG_INFO, L"SetFlag ThreadRunning: %s is not exist\n", path.c_str());
    // The folder is kept with the path so that a later call can recreate a removed folder.
    int created = ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // A folder that already exists also gives a nonzero code here. That is only logged, and
    // creation of the file goes on.
    if (created != ERROR_SUCCESS) {
        ORVEL_LOG(LOG_INFO,
                  L"SetFlag ThreadRunning: create dir %s failed, error is %d, maybe it is exist "
                  L"here.\n",
                  folder.c_str(), created);
    }

    // Open security lets a browser running at low integrity write the file too.
    SECURITY_ATTRIBUTES attributes = {};
    SECURITY_DESCRIPTOR descriptor = {};
    SECURITY_ATTRIBUTES* security = &attributes;
    // Without the open security, the file is created with default security.
    if (!GetLowSecurityAttributes(&attributes, &descriptor)) {
        ORVEL_LOG(LOG_ERROR, L"SetFlag ThreadRunning: Get low security level failed\n");
        security = nullptr;
    }

    // OPEN_ALWAYS creates the file only when absent. The handle closes at the end of the function,
    // so this step only leaves the file in place.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ORVEL_LOG(LOG_ERROR,
                  L"SetFlag ThreadRunning: Create configure file failed. File = %s. Error = %d\n",
                  path.c_str(), ::GetLastError());
    }
}

void SetThreadRunningFlag(int flag) {
    SetStatusFlag(kThreadRunningKey, flag, true);
}

int GetThreadRunningFlag() {
    return GetStatusFlag(kThreadRunningKey);
}

void SetThreadExitedFlag(int flag) {
    SetStatusFlag(kThreadExitedKey, flag, false);
}

int GetThreadExitedFlag() {
    return GetStatusFlag(kThreadExitedKey);
}

// ---------------------------------------------------------------------------------------------
// Timeout warning dialog

const wchar_t kLifeWarningText[] =
    L"Your session will be terminated due to life timeout, would you like to extend the session ?";
const wchar_t kIdleWarningText[] =
    L"Your session will be terminated due to idle timeout, would you like to activate the "
    L"session ?";

namespace {

// Id of the countdown timer. The same id is passed to the first, immediate tick.
constexpr UINT_PTR kCountdownTimerId = 100;

// The module (DLL or program) whose resources hold the dialog template.
HMODULE ResourceModule() {
    // Finds the module holding this function, so the template is found whether the code runs in a
    // DLL or a program. The reference count is unchanged, so nothing has to free the handle.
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
    // A hidden or minimised owner is ignored, and the work area is used instead.
    if (owner != nullptr && ::IsWindowVisible(owner) && !::IsIconic(owner)) {
        ::GetWindowRect(owner, &area);
    }
    const LONG width = window.right - window.left;
    const LONG height = window.bottom - window.top;
    // For example, an area from 0 to 1920 and a width of 400 give x = 760.
    LONG x = area.left + ((area.right - area.left) - width) / 2;
    LONG y = area.top + ((area.bottom - area.top) - height) / 2;
    // Keep the whole dialog on its monitor's work area.
    const RECT& work = monitor.rcWork;
    // The right and bottom edges are clamped first, then the left and top, so a dialog larger than
    // the work area is pinned to its left or top edge. For example, with work 0 to 1000 and width
    // 1200, x goes from -100 to -200 and then to 0.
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

// The object pointer arrives with WM_INITDIALOG and is kept in DWLP_USER. Messages sent before it
// find null and get default handling.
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
                    // Other commands fall through to the dialog manager's default handling.
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

// Here the dialog is centred before its text is set, at the size its template gives.
void CProxyAuthenDialog::OnInitDialog(HWND dialog) {
    dialog_ = dialog;
    HWND text = ::GetDlgItem(dialog, IDC_SESSION_WARNING_TEXT);
    CentreDialog(dialog);

    // The life time takes precedence over the idle time. When both are zero, no timer starts and
    // the text stays whatever g_strWarningText held before.
    g_uTimeLeft = 0;
    if (g_uLifeTime != 0) {
        g_strWarningText = kLifeWarningText;
        g_uTimeLeft = g_uLifeTime.load();
    } else if (g_uIdleTime != 0) {
        g_strWarningText = kIdleWarningText;
        g_uTimeLeft = g_uIdleTime.load();
    }

    // A timer id left by an earlier dialog is cleared before a new one is set.
    if (g_uTimerId != 0) {
        ::KillTimer(dialog, g_uTimerId);
        g_uTimerId = 0;
    }
    ::SetWindowTextW(text, g_strWarningText.c_str());
    if (g_uTimeLeft != 0) {
        // Ticks once a second.
        g_uTimerId = static_cast<uint32_t>(::SetTimer(dialog, kCountdownTimerId, 1000, nullptr));
        // The first tick happens at once.
        ::SendMessageW(dialog, WM_TIMER, kCountdownTimerId, 0);
    }
}

// Decrements the count on each tick and closes as No once it reaches zero. For example, with 3
// seconds, the immediate first tick makes it 2, later ticks make it 1 and 0, and the tick about 3
// s after opening closes the dialog.
void CProxyAuthenDialog::OnTimer() {
    ORVEL_LOG(LOG_INFO, L"OnTimer: start, g_uLifeTime is %d, g_uIdleTime:%d, g_uTimeLeft:%d\n",
              g_uLifeTime.load(), g_uIdleTime.load(), g_uTimeLeft.load());
    // A stop requested elsewhere closes the dialog as No without waiting for the count.
    if (g_bExitThread != 0) {
        ORVEL_LOG(LOG_INFO, L"OnTimer: g_bExitThread is TRUE, exit time and dialog.\n");
        Close(kNo);
        return;
    }
    // If both times have dropped to zero while the dialog is open, this is treated like an expired
    // count.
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
    // The timer is stopped before EndDialog, so no tick can reach the closing dialog.
    StopTimer();
    ::EndDialog(dialog_, result);
}
