// Helpers shared by the modal dialogs.
#include "common/DialogPlacement.h"

#include <string>

#include "common/ThisModule.h"

HMODULE DialogResourceModule() {
    return ThisModule();
}

void CentreDialog(HWND dialog) {
    RECT window = {};
    if (!::GetWindowRect(dialog, &window)) {
        return;
    }
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof(monitor);
    ::GetMonitorInfoW(::MonitorFromWindow(dialog, MONITOR_DEFAULTTONEAREST), &monitor);
    RECT area = monitor.rcWork;
    // The owner's rectangle is used only when the owner is visible and not minimised; otherwise
    // the dialog centres on its monitor's work area.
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
    // The right and bottom clamps run before the left and top ones, so a dialog larger than the
    // work area keeps its top-left corner visible: 1200 wide in a 0 to 1000 area gives -200, then
    // 0.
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

namespace {

// A window's rectangle in its parent's client coordinates.
RECT RectInParent(HWND window, HWND parent) {
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The height the static text control needs for its text at the given width, as the control
// draws it (left aligned, word-wrapped, tabs expanded).
int NeededTextHeight(HWND text, int width) {
    // One extra character leaves room for the terminator GetWindowTextW writes; the string is then
    // cut to the count it actually copied.
    std::wstring content(static_cast<size_t>(::GetWindowTextLengthW(text)) + 1, L'\0');
    content.resize(
        static_cast<size_t>(::GetWindowTextW(text, &content[0], static_cast<int>(content.size()))));
    if (content.empty()) {
        return 0;
    }
    WindowFontDC dc(text);
    if (!dc) {
        return 0;
    }
    // With DT_CALCRECT, DrawTextW draws nothing and only sets needed.bottom to the wrapped text's
    // height at the fixed width.
    UINT format = DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS;
    // A control that shows '&' literally must be measured the same way, since prefix processing
    // would drop those characters.
    if ((::GetWindowLongW(text, GWL_STYLE) & SS_NOPREFIX) != 0) {
        format |= DT_NOPREFIX;
    }
    RECT needed = {0, 0, width, 0};
    ::DrawTextW(dc.get(), content.c_str(), static_cast<int>(content.size()), &needed, format);
    return needed.bottom - needed.top;
}

}  // namespace

int FitStaticTextHeight(HWND dialog, int textId) {
    HWND text = ::GetDlgItem(dialog, textId);
    RECT client = {};
    if (text == nullptr || !::GetClientRect(text, &client)) {
        return 0;
    }
    // The client rectangle starts at 0,0, so right and bottom are the width and height; text
    // needing 48 pixels in a 32-pixel control gives a grow of 16.
    const int grow = NeededTextHeight(text, client.right) - client.bottom;
    if (grow <= 0) {
        return 0;
    }
    const RECT place = RectInParent(text, dialog);
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        const RECT other = RectInParent(child, dialog);
        // Only controls whose top is at or below the text's bottom edge move; controls beside the
        // text stay where they are.
        if (child != text && other.top >= place.bottom) {
            ::SetWindowPos(child, nullptr, other.left, other.top + grow, 0, 0, flags | SWP_NOSIZE);
        }
    }
    ::SetWindowPos(text, nullptr, 0, 0, place.right - place.left, place.bottom - place.top + grow,
                   flags | SWP_NOMOVE);
    RECT window = {};
    ::GetWindowRect(dialog, &window);
    ::SetWindowPos(dialog, nullptr, 0, 0, window.right - window.left,
                   window.bottom - window.top + grow, flags | SWP_NOMOVE);
    return grow;
}
