// Checks that a dialog shows its texts whole: a control's text measured in the control's own font
// against the control's size, and where the controls lie in the dialog. Also makes a copy of a
// dialog template with another font, to open a dialog as it looks where its font is another.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/DialogPlacement.h"

namespace testsupport {

// The size a control's text needs, word-wrapped at the control's client width in the control's
// font (wider than the client when one word alone is wider), and the control's client size.
struct TextSpace {
    std::wstring text;
    std::wstring face;  // the face the text was measured in
    SIZE needed = {};
    SIZE client = {};
    bool Fits() const { return needed.cx <= client.cx && needed.cy <= client.cy; }
};

inline TextSpace MeasureText(HWND control) {
    TextSpace space;
    wchar_t text[512] = {};
    ::GetWindowTextW(control, text, ARRAYSIZE(text));
    space.text = text;
    RECT client = {};
    ::GetClientRect(control, &client);
    space.client = {client.right, client.bottom};
    WindowFontDC dc(control);
    wchar_t face[LF_FACESIZE] = {};
    ::GetTextFaceW(dc.get(), LF_FACESIZE, face);
    space.face = face;
    RECT needed = {0, 0, client.right, 0};
    ::DrawTextW(dc.get(), space.text.c_str(), -1, &needed,
                DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    space.needed = {needed.right - needed.left, needed.bottom - needed.top};
    return space;
}

// The height of one line of text in the control's font.
inline LONG LineHeight(HWND control) {
    TEXTMETRICW metrics = {};
    WindowFontDC dc(control);
    ::GetTextMetricsW(dc.get(), &metrics);
    return metrics.tmHeight;
}

// A control's rectangle in its dialog's client coordinates.
inline RECT RectInDialog(HWND dialog, int id) {
    RECT rect = {};
    ::GetWindowRect(::GetDlgItem(dialog, id), &rect);
    ::MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

inline bool Inside(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

inline bool Overlap(const RECT& a, const RECT& b) {
    RECT common = {};
    return ::IntersectRect(&common, &a, &b) != FALSE;
}

// The dialog template `id` (an extended template with a font) from module's resources, with its
// font face replaced; empty when the template is not there or not of that kind.
inline std::vector<WORD> TemplateWithFace(HMODULE module, int id, const wchar_t* face) {
    HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
    HGLOBAL loaded = resource != nullptr ? ::LoadResource(module, resource) : nullptr;
    const WORD* words =
        loaded != nullptr ? static_cast<const WORD*>(::LockResource(loaded)) : nullptr;
    if (words == nullptr) {
        return {};
    }
    const size_t count = ::SizeofResource(module, resource) / sizeof(WORD);
    // dlgVer 1 and signature 0xFFFF mark an extended template.
    if (count < 13 || words[0] != 1 || words[1] != 0xFFFF) {
        return {};
    }
    DWORD style = 0;
    memcpy(&style, &words[6], sizeof(style));
    if ((style & DS_SETFONT) == 0) {
        return {};
    }
    // After the fixed part: menu and class (none, an ordinal or a string), then the title.
    size_t at = 13;
    for (int field = 0; field < 2; ++field) {
        if (words[at] == 0xFFFF) {
            at += 2;
        } else {
            while (at < count && words[at] != 0) {
                ++at;
            }
            ++at;
        }
    }
    while (at < count && words[at] != 0) {
        ++at;
    }
    ++at;
    at += 3;  // point size, weight, italic and character set
    const size_t faceStart = at;
    while (at < count && words[at] != 0) {
        ++at;
    }
    const size_t items = (at + 2) & ~size_t{1};  // past the face's end, on a DWORD boundary
    if (items > count) {
        return {};
    }
    std::vector<WORD> copy(words, words + faceStart);
    for (const wchar_t* c = face; *c != L'\0'; ++c) {
        copy.push_back(static_cast<WORD>(*c));
    }
    copy.push_back(0);
    if (copy.size() % 2 != 0) {
        copy.push_back(0);
    }
    copy.insert(copy.end(), words + items, words + count);
    return copy;
}

}  // namespace testsupport
