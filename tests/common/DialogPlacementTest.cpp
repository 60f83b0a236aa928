// Growing a dialog's static text to its text; needs a display (the test script starts Xvfb).
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "common/DialogPlacement.h"
#include "support/DialogLayout.h"

namespace {

// The ids and class ordinals written into the in-memory template; 0x0080 and 0x0082 are the
// predefined ordinals of the button and static classes, given after a 0xFFFF marker.
constexpr int kTextId = 10;
constexpr int kButtonId = IDOK;
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kStaticClass = 0x0082;

// Writes each character as one WORD and ends with a zero WORD, the form a dialog template uses for
// its strings.
void Append(std::vector<WORD>& words, const wchar_t* text) {
    for (; *text != L'\0'; ++text) {
        words.push_back(static_cast<WORD>(*text));
    }
    words.push_back(0);
}

// Each item of a dialog template must start on a DWORD boundary, which with two-byte words means
// an even count.
void AlignToDword(std::vector<WORD>& words) {
    if (words.size() % 2 != 0) {
        words.push_back(0);
    }
}

void AppendItem(std::vector<WORD>& words, DWORD style, short x, short y, short cx, short cy,
                WORD id, WORD windowClass, const wchar_t* text) {
    AlignToDword(words);
    const DWORD exStyle = 0;
    // The fixed part of an item in template order: style, extended style, position, size, id, then
    // the class as an ordinal after 0xFFFF; the text follows.
    const WORD fixed[] = {LOWORD(style),
                          HIWORD(style),
                          LOWORD(exStyle),
                          HIWORD(exStyle),
                          static_cast<WORD>(x),
                          static_cast<WORD>(y),
                          static_cast<WORD>(cx),
                          static_cast<WORD>(cy),
                          id,
                          0xFFFF,
                          windowClass};
    words.insert(words.end(), fixed, fixed + ARRAYSIZE(fixed));
    Append(words, text);
    words.push_back(0);  // no creation data
}

// A dialog with a static text one line high holding three lines' worth of text, and a button
// below it.
std::vector<WORD> CrampedTemplate(const wchar_t* text) {
    std::vector<WORD> words;
    const DWORD style = DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION;
    // Style, no extended style, two items, position 0,0, size 200 by 40 dialog units, no menu,
    // default class; DS_SETFONT then requires a point size and font name after the title.
    const WORD header[] = {LOWORD(style), HIWORD(style), 0, 0, 2, 0, 0, 200, 40, 0, 0};
    words.insert(words.end(), header, header + ARRAYSIZE(header));
    Append(words, L"Cramped");
    words.push_back(8);
    Append(words, L"MS Shell Dlg");
    AppendItem(words, WS_CHILD | WS_VISIBLE | SS_LEFT, 10, 5, 120, 9, kTextId, kStaticClass, text);
    AppendItem(words, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 70, 20, 60, 14, kButtonId,
               kButtonClass, L"OK");
    return words;
}

// Leaves every message to the default dialog handling.
INT_PTR CALLBACK IgnoreAll(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// Destroys the dialog however the test ends.
struct DialogWindow {
    HWND window;
    ~DialogWindow() {
        if (window != nullptr) {
            ::DestroyWindow(window);
        }
    }
};

TEST(DialogPlacementTest, AStaticTextGrowsToItsTextAndPushesWhatLiesBelow) {
    const wchar_t text[] =
        L"Your session will be terminated due to idle timeout, would you like to activate the "
        L"session ? This text needs more than one line at this width.";
    // The text fills about three lines at the item's 120-unit width, but the item is only 9 units
    // high.
    const std::vector<WORD> words = CrampedTemplate(text);
    DialogWindow dialog{::CreateDialogIndirectParamW(
        ::GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(words.data()), nullptr,
        &IgnoreAll, 0)};
    ASSERT_NE(nullptr, dialog.window);
    HWND textWindow = ::GetDlgItem(dialog.window, kTextId);
    // The text must overflow first, or a growth of zero later would prove nothing.
    ASSERT_FALSE(testsupport::MeasureText(textWindow).Fits());
    const RECT buttonBefore = testsupport::RectInDialog(dialog.window, kButtonId);
    RECT windowBefore = {};
    ::GetWindowRect(dialog.window, &windowBefore);

    // The growth in pixels: the button must move down by exactly this much with its left edge
    // kept, and the whole window must grow taller by the same amount.
    const int grow = FitStaticTextHeight(dialog.window, kTextId);

    EXPECT_GT(grow, 0);
    const testsupport::TextSpace space = testsupport::MeasureText(textWindow);
    EXPECT_TRUE(space.Fits()) << space.needed.cy << " of " << space.client.cy;
    const RECT textAfter = testsupport::RectInDialog(dialog.window, kTextId);
    const RECT buttonAfter = testsupport::RectInDialog(dialog.window, kButtonId);
    EXPECT_EQ(buttonBefore.top + grow, buttonAfter.top);
    EXPECT_EQ(buttonBefore.left, buttonAfter.left);
    EXPECT_LE(textAfter.bottom, buttonAfter.top);
    RECT windowAfter = {};
    ::GetWindowRect(dialog.window, &windowAfter);
    EXPECT_EQ((windowBefore.bottom - windowBefore.top) + grow,
              windowAfter.bottom - windowAfter.top);
    RECT client = {};
    ::GetClientRect(dialog.window, &client);
    // The moved button must still lie inside the grown client area.
    EXPECT_TRUE(testsupport::Inside(buttonAfter, client));
    // A text that fits stays as it is.
    EXPECT_EQ(0, FitStaticTextHeight(dialog.window, kTextId));
}

}  // namespace
