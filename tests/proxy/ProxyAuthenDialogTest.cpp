// The proxy credential dialog shown for real; needs a display (the test script starts Xvfb).
// A driver thread fills the fields and presses the buttons while the test thread runs the
// dialog's modal loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "proxy/CProxyAuthenDialog_Chinese.h"
#include "proxy/ProxyAuthenDialogResource.h"
#include "support/DialogLayout.h"
#include "support/DialogWindows.h"

namespace {

// The validation box's caption and messages, written out here on their own.
const wchar_t kCaption[] = L"\x4EE3\x7406\x8BA4\x8BC1";                        // 代理认证
const wchar_t kUserMessage[] = L"\x7528\x6237\x540D\x4E0D\x80FD\x4E3A\x7A7A";  // 用户名不能为空
const wchar_t kPasswordMessage[] = L"\x5BC6\x7801\x4E0D\x80FD\x4E3A\x7A7A";  // 密码不能为空
const wchar_t kDomainMessage[] = L"\x57DF\x540D\x4E0D\x80FD\x4E3A\x7A7A";    // 域名不能为空
// The id of a message box's text.
constexpr int kMessageBoxTextId = 0xFFFF;

using testsupport::WaitForDialog;

// Polls every 20 ms for a window of the standard dialog class with this caption, so the default
// 10000 ms allows 500 checks. It returns false if such a window is still there at the end. Message
// boxes use the same "#32770" class, which is how the validation box is awaited.
bool WaitUntilGone(const wchar_t* caption, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (::FindWindowW(L"#32770", caption) == nullptr) {
            return true;
        }
        ::Sleep(20);
    }
    return false;
}

// Reads a control's text through a 512-character buffer, so longer text comes back cut to 511
// characters. The buffer starts zeroed, so a failed read gives an empty string.
std::wstring ItemText(HWND window, int id) {
    wchar_t text[512] = {};
    ::GetDlgItemTextW(window, id, text, ARRAYSIZE(text));
    return text;
}

// Runs on the driver thread, and each SetDlgItemTextW is delivered to its edit control on the
// thread running the modal loop.
void Fill(HWND dialog, const std::wstring& user, const std::wstring& password,
          const std::wstring& domain) {
    ::SetDlgItemTextW(dialog, IDC_PROXY_USER, user.c_str());
    ::SetDlgItemTextW(dialog, IDC_PROXY_PASSWORD, password.c_str());
    ::SetDlgItemTextW(dialog, IDC_PROXY_DOMAIN, domain.c_str());
}

// The click is posted rather than sent. A sent BM_CLICK would not return until the dialog had
// handled it. A click that opens the modal validation box would then block the driver, while that
// box waits for the driver to dismiss it.
void Press(HWND window, int id) {
    ::PostMessageW(::GetDlgItem(window, id), BM_CLICK, 0, 0);
}

// What the driver saw of the validation box.
struct Seen {
    // The test asserts this first, because every other field keeps its default when the driver
    // never found the dialog.
    bool dialogFound = false;
    // Read before anything is typed, so it reflects what Show set up from its disableDomain
    // argument.
    bool domainEnabled = false;
    bool domainLabelEnabled = false;
    std::wstring message;  // the box's text, empty when no box appeared
    // True when the box's owner is the dialog itself, so the box is modal to the dialog rather
    // than free-standing.
    bool boxOwnedByDialog = false;
    bool openAfterBox = false;  // the dialog was still up once the box was dismissed
};

// Runs one dialog: fills the fields, presses pressId, and when expectBox, reads and dismisses
// the validation box and answers with valid fields and OK. Whatever goes wrong, the dialog is
// cancelled in the end so that Show returns.
INT_PTR RunDialog(CProxyAuthenDialog_Chinese& dialog, DWORD disableDomain, const std::wstring& user,
                  const std::wstring& password, const std::wstring& domain, int pressId,
                  bool expectBox, Seen* seen) {
    // Capturing everything by reference holds because join below waits for the driver before
    // RunDialog returns and its arguments go away.
    std::thread driver([&] {
        HWND window = WaitForDialog(L"Proxy Authentication");
        seen->dialogFound = window != nullptr;
        if (window == nullptr) {
            return;
        }
        seen->domainEnabled = ::IsWindowEnabled(::GetDlgItem(window, IDC_PROXY_DOMAIN)) != FALSE;
        seen->domainLabelEnabled =
            ::IsWindowEnabled(::GetDlgItem(window, IDC_PROXY_DOMAIN_LABEL)) != FALSE;
        Fill(window, user, password, domain);
        // WM_CLOSE is taken here in place of a button id. It asks the window itself to close, as
        // the caption's close box would, instead of clicking a control.
        if (pressId == WM_CLOSE) {
            ::PostMessageW(window, WM_CLOSE, 0, 0);
        } else {
            Press(window, pressId);
        }
        if (!expectBox) {
            return;
        }
        // Only reached when a validation message is expected; the box is looked up by its caption.
        HWND box = WaitForDialog(kCaption);
        if (box != nullptr) {
            seen->message = ItemText(box, kMessageBoxTextId);
            seen->boxOwnedByDialog = ::GetWindow(box, GW_OWNER) == window;
            ::PostMessageW(box, WM_COMMAND, IDOK, 0);
            WaitUntilGone(kCaption);
            // A failed validation must leave the dialog open. When it closed, or no box came, the
            // dialog is cancelled so that Show on the test thread still returns and join does not
            // wait forever.
            seen->openAfterBox = ::IsWindow(window) && ::IsWindowVisible(window);
        }
        if (box == nullptr || !seen->openAfterBox) {
            ::PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
            return;
        }
        // The second attempt uses valid values, so every validation case ends with result 1 and
        // alice, secret and CORP.
        Fill(window, L"alice", L"secret", L"CORP");
        Press(window, IDOK);
    });
    // Show runs the modal loop on this thread and returns only after OK, Cancel or close, while
    // the driver works from the other thread.
    const INT_PTR result = dialog.Show(disableDomain);
    // Joined only after Show returns, since the driver's last step is what ends Show.
    driver.join();
    return result;
}

TEST(ProxyAuthenDialogTest, ValidatesStripsAndReturnsTheCredentials) {
    const std::wstring longText(300, L'x');
    struct Case {
        const char* name;
        DWORD disableDomain;
        const wchar_t* user;
        const wchar_t* password;
        std::wstring domain;
        int press;
        const wchar_t* message;  // the validation message, answered with valid fields and OK
        INT_PTR result;
        std::wstring expectedUser, expectedPassword, expectedDomain;
    };
    // Result 1 follows OK, and 2 follows Cancel or the close box, after which all three getters
    // are empty. Leading and trailing blanks go but inner ones stay: " bob " gives "bob" and "pass
    // word " gives "pass word". Of 300 typed characters the user name keeps 259, and password and
    // domain keep 258. With disableDomain 1 the typed "EAST" is ignored and Domain() is empty.
    const Case cases[] = {
        {"blank user", 0, L"   ", L"secret", L"CORP", IDOK, kUserMessage, 1, L"alice", L"secret",
         L"CORP"},
        {"empty password", 0, L"alice", L"", L"CORP", IDOK, kPasswordMessage, 1, L"alice",
         L"secret", L"CORP"},
        {"empty domain, field enabled", 0, L"alice", L"secret", L" ", IDOK, kDomainMessage, 1,
         L"alice", L"secret", L"CORP"},
        {"blanks stripped", 0, L" bob ", L"pass word ", L"  EAST ", IDOK, nullptr, 1, L"bob",
         L"pass word", L"EAST"},
        {"domain disabled", 1, L"bob", L"pw", L"EAST", IDOK, nullptr, 1, L"bob", L"pw", L""},
        {"long fields cut", 0, longText.c_str(), longText.c_str(), longText, IDOK, nullptr, 1,
         longText.substr(0, 259), longText.substr(0, 258), longText.substr(0, 258)},
        {"cancel", 0, L"bob", L"pw", L"EAST", IDCANCEL, nullptr, 2, L"", L"", L""},
        {"close box", 1, L"bob", L"pw", L"", WM_CLOSE, nullptr, 2, L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh dialog per case, so the getters cannot carry values over from the previous case.
        CProxyAuthenDialog_Chinese dialog;
        Seen seen;
        const INT_PTR result = RunDialog(dialog, c.disableDomain, c.user, c.password, c.domain,
                                         c.press, c.message != nullptr, &seen);
        ASSERT_TRUE(seen.dialogFound);
        EXPECT_EQ(c.result, result);
        // The domain field is enabled exactly when disableDomain is 0, while its label stays
        // enabled in every case.
        EXPECT_EQ(c.disableDomain == 0, seen.domainEnabled);
        EXPECT_TRUE(seen.domainLabelEnabled);
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, seen.message);
            EXPECT_TRUE(seen.boxOwnedByDialog);
            EXPECT_TRUE(seen.openAfterBox);
        }
        EXPECT_EQ(c.expectedUser, dialog.UserName());
        // Password() is compared through c_str(), which compares its characters up to the first
        // null.
        EXPECT_EQ(c.expectedPassword, dialog.Password().c_str());
        EXPECT_EQ(c.expectedDomain, dialog.Domain());
    }
}

TEST(ProxyAuthenDialogTest, OpensCentredTopmostWithItsTextsAndTheFocusOnTheUserName) {
    RECT window = {};
    RECT work = {};
    LONG exStyle = 0;
    LONG passwordStyle = 0;
    HWND focus = nullptr;
    HWND userField = nullptr;
    std::wstring caption;
    std::vector<std::wstring> texts;
    const int ids[] = {IDC_PROXY_PROMPT,
                       IDC_PROXY_USER_LABEL,
                       IDC_PROXY_PASSWORD_LABEL,
                       IDC_PROXY_DOMAIN_LABEL,
                       IDOK,
                       IDCANCEL};
    // The driver writes all of these, and the test reads them only after join, which orders the
    // accesses.
    std::thread driver([&] {
        HWND w = WaitForDialog(L"Proxy Authentication");
        if (w == nullptr) {
            return;
        }
        ::GetWindowRect(w, &window);
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        exStyle = ::GetWindowLongW(w, GWL_EXSTYLE);
        passwordStyle = ::GetWindowLongW(::GetDlgItem(w, IDC_PROXY_PASSWORD), GWL_STYLE);
        GUITHREADINFO info = {};
        info.cbSize = sizeof(info);
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(w, nullptr), &info);
        focus = info.hwndFocus;
        userField = ::GetDlgItem(w, IDC_PROXY_USER);
        wchar_t text[64] = {};
        ::GetWindowTextW(w, text, ARRAYSIZE(text));
        caption = text;
        for (int id : ids) {
            texts.push_back(ItemText(w, id));
        }
        // Cancel ends Show, so it comes last, after every reading has been taken.
        Press(w, IDCANCEL);
    });
    CProxyAuthenDialog_Chinese dialog;
    EXPECT_EQ(CProxyAuthenDialog_Chinese::kCancel, dialog.Show(0));
    driver.join();
    EXPECT_EQ(L"Proxy Authentication", caption);
    const std::vector<std::wstring> expected = {L"Please input proxy authentication:",
                                                L"Username:",
                                                L"Password:",
                                                L"Domain:",
                                                L"OK",
                                                L"Cancel"};
    EXPECT_EQ(expected, texts);
    EXPECT_NE(0, exStyle & WS_EX_TOPMOST);
    EXPECT_NE(0, passwordStyle & ES_PASSWORD);
    EXPECT_EQ(userField, focus);
    // Centres are compared with integer halving and 2 pixels of slack. For example, a work area
    // from 0 to 1024 has centre 512, and a window from 311 to 712 (centre 511) still passes.
    EXPECT_NEAR((work.left + work.right) / 2, (window.left + window.right) / 2, 2);
    EXPECT_NEAR((work.top + work.bottom) / 2, (window.top + window.bottom) / 2, 2);
}

// Every label, field and button shows whole and apart from the others, in the template's font as
// this system maps it and in the faces Windows maps the dialog font to.
TEST(ProxyAuthenDialogTest, EveryLabelAndFieldShowsWhole) {
    using testsupport::MeasureText;
    using testsupport::RectInDialog;
    const int texts[] = {IDC_PROXY_PROMPT,
                         IDC_PROXY_USER_LABEL,
                         IDC_PROXY_PASSWORD_LABEL,
                         IDC_PROXY_DOMAIN_LABEL,
                         IDOK,
                         IDCANCEL};
    const int fields[] = {IDC_PROXY_USER, IDC_PROXY_PASSWORD, IDC_PROXY_DOMAIN};
    // nullptr shows the template as the resource holds it. Each other entry reruns the dialog from
    // a copy of the template with that face name put in.
    const wchar_t* const faces[] = {nullptr, L"Microsoft Sans Serif", L"Tahoma"};
    for (const wchar_t* face : faces) {
        SCOPED_TRACE(testing::Message() << "face " << (face ? face : L"of the template"));
        CProxyAuthenDialog_Chinese dialog;
        std::vector<WORD> copy;
        if (face != nullptr) {
            copy =
                testsupport::TemplateWithFace(::GetModuleHandleW(nullptr), IDD_PROXY_AUTHEN, face);
            // An empty copy means no template was produced, and ShowFrom would be handed no data.
            ASSERT_FALSE(copy.empty());
        }
        std::vector<testsupport::TextSpace> spaces;
        std::vector<LONG> fieldHeights, lineHeights;
        std::vector<RECT> rects;  // the texts', then the fields'
        RECT client = {};
        std::thread driver([&] {
            HWND w = WaitForDialog(L"Proxy Authentication");
            if (w == nullptr) {
                return;
            }
            ::GetClientRect(w, &client);
            for (int id : texts) {
                spaces.push_back(MeasureText(::GetDlgItem(w, id)));
                rects.push_back(RectInDialog(w, id));
            }
            for (int id : fields) {
                RECT field = {};
                ::GetClientRect(::GetDlgItem(w, id), &field);
                // A client rectangle starts at 0,0, so its bottom is the field's inner height.
                fieldHeights.push_back(field.bottom);
                lineHeights.push_back(testsupport::LineHeight(::GetDlgItem(w, id)));
                rects.push_back(RectInDialog(w, id));
            }
            Press(w, IDCANCEL);
        });
        const INT_PTR result =
            face == nullptr ? dialog.Show(0)
                            : dialog.ShowFrom(reinterpret_cast<const DLGTEMPLATE*>(copy.data()), 0);
        driver.join();
        EXPECT_EQ(CProxyAuthenDialog_Chinese::kCancel, result);
        // Six texts and three fields give nine rectangles. The assert also keeps the loops below
        // from indexing fields and the vectors out of step when the driver never found the dialog.
        ASSERT_EQ(ARRAYSIZE(texts) + ARRAYSIZE(fields), rects.size());
        for (const testsupport::TextSpace& space : spaces) {
            EXPECT_TRUE(space.Fits())
                << space.text << " in " << space.face << " needs " << space.needed.cx << "x"
                << space.needed.cy << " of " << space.client.cx << "x" << space.client.cy;
        }
        // fieldHeights and lineHeights were filled in the order of fields, so index i names the
        // same edit control in all three.
        for (size_t i = 0; i < fieldHeights.size(); ++i) {
            EXPECT_GE(fieldHeights[i], lineHeights[i]) << "field " << fields[i];
        }
        for (size_t i = 0; i < rects.size(); ++i) {
            EXPECT_TRUE(testsupport::Inside(rects[i], client)) << "control " << i;
            // Each pair is checked once, with j above i, so nine controls give 36 comparisons.
            for (size_t j = i + 1; j < rects.size(); ++j) {
                EXPECT_FALSE(testsupport::Overlap(rects[i], rects[j]))
                    << "controls " << i << " and " << j;
            }
        }
    }
}

}  // namespace
