// The proxy credential dialog.
#include "proxy/CProxyAuthenDialog_Chinese.h"

#include "common/DialogPlacement.h"
#include "common/Utility.h"
#include "proxy/ProxyAuthenDialogResource.h"

// Written as escapes so that the source reads the same under every compiler's code page.
const wchar_t kProxyAuthenCaption[] = L"\x4EE3\x7406\x8BA4\x8BC1";  // 代理认证
const wchar_t kEmptyUserNameMessage[] =
    L"\x7528\x6237\x540D\x4E0D\x80FD\x4E3A\x7A7A";  // 用户名不能为空
const wchar_t kEmptyPasswordMessage[] = L"\x5BC6\x7801\x4E0D\x80FD\x4E3A\x7A7A";  // 密码不能为空
const wchar_t kEmptyDomainMessage[] = L"\x57DF\x540D\x4E0D\x80FD\x4E3A\x7A7A";  // 域名不能为空

namespace {

// The most characters read from each field.
constexpr size_t kMaxUserNameChars = 259;
constexpr size_t kMaxPasswordChars = 258;
constexpr size_t kMaxDomainChars = 258;

}  // namespace

INT_PTR CProxyAuthenDialog_Chinese::Show(DWORD disableDomain) {
    disableDomain_ = disableDomain;
    return ::DialogBoxParamW(DialogResourceModule(), MAKEINTRESOURCEW(IDD_PROXY_AUTHEN),
                             ::GetActiveWindow(), &CProxyAuthenDialog_Chinese::DialogProc,
                             reinterpret_cast<LPARAM>(this));
}

INT_PTR CProxyAuthenDialog_Chinese::ShowFrom(const DLGTEMPLATE* dialogTemplate,
                                             DWORD disableDomain) {
    disableDomain_ = disableDomain;
    return ::DialogBoxIndirectParamW(DialogResourceModule(), dialogTemplate, ::GetActiveWindow(),
                                     &CProxyAuthenDialog_Chinese::DialogProc,
                                     reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CProxyAuthenDialog_Chinese::DialogProc(HWND dialog, UINT message, WPARAM wParam,
                                                        LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CProxyAuthenDialog_Chinese*>(lParam);
        ::SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        self->OnInitDialog(dialog);
        return FALSE;  // the focus was set on the user name field
    }
    auto* self =
        reinterpret_cast<CProxyAuthenDialog_Chinese*>(::GetWindowLongPtrW(dialog, DWLP_USER));
    if (self == nullptr || message != WM_COMMAND) {
        return FALSE;
    }
    switch (LOWORD(wParam)) {
        case IDOK:
            if (self->OnOk()) {
                ::EndDialog(dialog, kOk);
            }
            return TRUE;
        case IDCANCEL:  // Cancel, Esc and the close box
            ::EndDialog(dialog, kCancel);
            return TRUE;
        default:
            return FALSE;
    }
}

void CProxyAuthenDialog_Chinese::OnInitDialog(HWND dialog) {
    dialog_ = dialog;
    CentreDialog(dialog);
    if (disableDomain_ != 0) {
        // Only the field: the label stays as it is.
        ::EnableWindow(::GetDlgItem(dialog, IDC_PROXY_DOMAIN), FALSE);
    }
    ::SetFocus(::GetDlgItem(dialog, IDC_PROXY_USER));
}

// Checks the fields in order and stores each valid one; false (after telling the user) at the
// first empty one, which keeps the dialog open.
bool CProxyAuthenDialog_Chinese::OnOk() {
    if (!ReadField(IDC_PROXY_USER, kMaxUserNameChars, kEmptyUserNameMessage, &userName_)) {
        return false;
    }
    if (!ReadField(IDC_PROXY_PASSWORD, kMaxPasswordChars, kEmptyPasswordMessage, &password_)) {
        return false;
    }
    if (disableDomain_ == 0 &&
        !ReadField(IDC_PROXY_DOMAIN, kMaxDomainChars, kEmptyDomainMessage, &domain_)) {
        return false;
    }
    return true;
}

// Reads at most maxChars characters of the field, strips blanks at both ends and stores the
// result; an empty result shows emptyMessage instead and leaves *field as it was. The text
// lives only in secrets (the password field is read the same way as the others).
bool CProxyAuthenDialog_Chinese::ReadField(int id, size_t maxChars, const wchar_t* emptyMessage,
                                           SecretWString* field) {
    SecretWString text;
    const size_t size = maxChars + 1 < kMaxUserNameChars + 1 ? maxChars + 1 : kMaxUserNameChars + 1;
    text.ResizeZeroed(size);
    ::GetDlgItemTextW(dialog_, id, text.data(), static_cast<int>(size));
    text.data()[size - 1] = L'\0';
    TrimSpaces(text.data());
    text.Trim();
    if (text.empty()) {
        ::MessageBoxW(dialog_, emptyMessage, kProxyAuthenCaption, MB_ICONWARNING);
        return false;
    }
    *field = std::move(text);
    return true;
}

bool CProxyAuthenDialog_Chinese::ReadField(int id, size_t maxChars, const wchar_t* emptyMessage,
                                           std::wstring* field) {
    SecretWString text;
    if (!ReadField(id, maxChars, emptyMessage, &text)) {
        return false;
    }
    *field = text.c_str();
    return true;
}
