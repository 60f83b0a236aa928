// Finding the dialogs and message boxes a test's own threads show (class #32770), for the pilot
// threads that answer them like a user.
#pragma once

#include <windows.h>

namespace testsupport {

// The visible dialog with this caption, or nullptr when none appears within timeoutMs.
inline HWND WaitForDialog(const wchar_t* caption, int timeoutMs = 15000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        HWND window = ::FindWindowW(L"#32770", caption);
        if (window != nullptr && ::IsWindowVisible(window)) {
            return window;
        }
        ::Sleep(20);
    }
    return nullptr;
}

}  // namespace testsupport
