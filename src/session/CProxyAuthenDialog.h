// The modal timeout warning dialog shown by the session monitor, for both the life warning
// (g_uLifeTime set) and the idle warning (g_uIdleTime set). It counts the seconds left down
// once a second, shows the seconds left below the question and, when the count runs out, closes
// as a No and sets g_bExitThread.
#pragma once

#include <windows.h>

class CProxyAuthenDialog {
public:
    // Yes and No results of Show.
    static constexpr INT_PTR kYes = 1;
    static constexpr INT_PTR kNo = 2;
    // The countdown's tick period.
    static constexpr UINT kTickPeriodMs = 1000;

    // tickPeriodMs: how often the timer ticks; tests that send the ticks themselves pass a period
    // that no test outlasts.
    explicit CProxyAuthenDialog(UINT tickPeriodMs = kTickPeriodMs) : tickPeriodMs_(tickPeriodMs) {}

    // Opens the dialog modally, owned by the calling thread's active window (if any). Returns 1
    // for Yes, 2 for No, closing or an expired countdown, -1 when the dialog cannot be created.
    INT_PTR Show();
    // The same from a template of the caller's instead of resource 129 (the tests open the
    // dialog in other fonts with it).
    INT_PTR ShowFrom(const DLGTEMPLATE* dialogTemplate);

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND dialog);
    void OnTimer();
    void ShowTimeLeft();
    void StopTimer();
    void Close(INT_PTR result);

    UINT tickPeriodMs_;
    HWND dialog_ = nullptr;
};

// The life and idle warning texts.
extern const wchar_t kLifeWarningText[];
extern const wchar_t kIdleWarningText[];
