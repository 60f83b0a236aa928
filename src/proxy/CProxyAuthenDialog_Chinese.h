// The modal dialog that asks the user for proxy credentials when the proxy in front of the
// gateway wants them: a user name, a password and, for NTLM, a domain. Its window texts are
// English, its validation messages Chinese.
#pragma once

#include <windows.h>

#include <string>

#include "common/SecretString.h"

class CProxyAuthenDialog_Chinese {
public:
    // OK (with valid input) and Cancel results of Show.
    static constexpr INT_PTR kOk = 1;
    static constexpr INT_PTR kCancel = 2;

    // Opens the dialog modally, owned by the calling thread's active window (if any). With
    // disableDomain set (Basic) the domain field is disabled and no domain is asked for.
    // Returns 1 for OK with valid input, 2 for Cancel or close, -1 when the dialog cannot be
    // created.
    INT_PTR Show(DWORD disableDomain);
    // The same from a template of the caller's instead of resource 130 (the tests open the
    // dialog in other fonts with it).
    INT_PTR ShowFrom(const DLGTEMPLATE* dialogTemplate, DWORD disableDomain);

    // The texts accepted by the last OK, blanks stripped; empty after Cancel on a fresh object.
    // The domain is empty when the field was disabled. Fields are read up to 259 (user name) and
    // 258 characters; whoever copies them into a fixed record bounds the copy.
    std::wstring UserName() const { return userName_; }
    const SecretWString& Password() const { return password_; }
    std::wstring Domain() const { return domain_; }

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND dialog);
    bool OnOk();
    bool ReadField(int id, size_t maxChars, const wchar_t* emptyMessage, SecretWString* field);
    bool ReadField(int id, size_t maxChars, const wchar_t* emptyMessage, std::wstring* field);

    HWND dialog_ = nullptr;
    std::wstring userName_;
    SecretWString password_;
    std::wstring domain_;
    DWORD disableDomain_ = 0;
};

// The validation messages and the caption of their message box.
extern const wchar_t kProxyAuthenCaption[];
extern const wchar_t kEmptyUserNameMessage[];
extern const wchar_t kEmptyPasswordMessage[];
extern const wchar_t kEmptyDomainMessage[];
