// The modal timeout warning dialog shown by the session monitor, for both the life warning
// (g_uLifeTime set) and the idle warning (g_uIdleTime set). It counts the seconds left down
// once a second and, when the count runs out, closes as a No and sets g_bExitThread.
#pragma once

#include <windows.h>

class CProxyAuthenDialog {
public:
    // Yes and No results of Show.
    static constexpr INT_PTR kYes = 1;
    static constexpr INT_PTR kNo = 2;

    // Opens the dialog modally, owned by the calling thread's active window (if any). Returns 1
    // for Yes, 2 for No, closing or an expired countdown, -1 when the dialog cannot be created.
    INT_PTR Show();

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND dialog);
    void OnTimer();
    void StopTimer();
    void Close(INT_PTR result);

    HWND dialog_ = nullptr;
};

// The life and idle warning texts.
extern const wchar_t kLifeWarningText[];
extern const wchar_t kIdleWarningText[];
