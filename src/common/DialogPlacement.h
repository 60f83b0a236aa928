// Helpers shared by the modal dialogs: where their templates live, where they open and how tall
// their texts are.
#pragma once

#include <windows.h>

// The module (the DLL, or a test program) whose resources hold the dialog templates.
HMODULE DialogResourceModule();

// Centres the dialog over its owner, or over the work area of its monitor when it has none,
// keeping the whole dialog on that work area.
void CentreDialog(HWND dialog);

// A window's device context with the window's own font selected; both undone when it goes.
class WindowFontDC {
public:
    explicit WindowFontDC(HWND window) : window_(window), dc_(::GetDC(window)) {
        if (dc_ != nullptr) {
            previous_ = ::SelectObject(
                dc_, reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)));
        }
    }
    ~WindowFontDC() {
        if (dc_ != nullptr) {
            ::SelectObject(dc_, previous_);
            ::ReleaseDC(window_, dc_);
        }
    }
    WindowFontDC(const WindowFontDC&) = delete;
    WindowFontDC& operator=(const WindowFontDC&) = delete;
    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND window_;
    HDC dc_;
    HGDIOBJ previous_ = nullptr;
};

// Makes the static text control textId as tall as its current text needs, word-wrapped at the
// control's width in the control's font, so that no line is cut off whatever font the dialog
// gets. Controls that lie below it move down and the dialog grows by as much. Never shrinks.
// Returns how many pixels the control grew.
int FitStaticTextHeight(HWND dialog, int textId);
