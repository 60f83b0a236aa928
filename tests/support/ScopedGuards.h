// Scopes that put what a test changed back when the test ends, also when a failed assertion
// ends it early: a replaceable function (seam), a file, a certificate in the user's ROOT store,
// any other undo step.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/RegistryValues.h"

namespace testsupport {

// Replaces a seam for the scope: set is the seam's setter, which returns the function it
// replaced; that one is put back when the scope ends.
template <typename Function>
class ScopedSeam {
public:
    ScopedSeam(Function (*set)(Function), Function replacement)
        : set_(set), previous_(set(replacement)) {}
    ~ScopedSeam() { set_(previous_); }
    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

private:
    Function (*set_)(Function);
    Function previous_;
};

// Runs an undo step when the scope ends: for a change no other guard here knows how to undo
// (a registration made by a child process, for example).
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~AtScopeEnd() {
        if (undo_) {
            undo_();
        }
    }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    std::function<void()> undo_;
};

// Keeps a file's bytes (or its absence) and puts them back when the scope ends.
class SavedFile {
public:
    explicit SavedFile(std::wstring path) : path_(std::move(path)) {
        HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        present_ = file != INVALID_HANDLE_VALUE;
        if (!present_) {
            return;
        }
        bytes_.resize(::GetFileSize(file, nullptr));
        DWORD read = 0;
        if (!bytes_.empty()) {
            ::ReadFile(file, bytes_.data(), static_cast<DWORD>(bytes_.size()), &read, nullptr);
        }
        bytes_.resize(read);
        ::CloseHandle(file);
    }
    ~SavedFile() {
        if (!present_) {
            ::DeleteFileW(path_.c_str());
            return;
        }
        HANDLE file =
            ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return;
        }
        DWORD written = 0;
        if (!bytes_.empty()) {
            ::WriteFile(file, bytes_.data(), static_cast<DWORD>(bytes_.size()), &written, nullptr);
        }
        ::CloseHandle(file);
    }
    SavedFile(const SavedFile&) = delete;
    SavedFile& operator=(const SavedFile&) = delete;

private:
    std::wstring path_;
    bool present_ = false;
    std::vector<char> bytes_;
};

// Trusts a DER certificate in the current user's ROOT store for the scope. The store keeps its
// certificates in the registry, one key per SHA-1 thumbprint; Wine does not persist a deletion
// through the store, so the scope removes the certificate's key (and the keys it created) itself.
// A certificate that was trusted before stays.
class TrustedRootCertificate {
public:
    explicit TrustedRootCertificate(const std::string& der) {
        BYTE thumbprint[20] = {};
        DWORD size = sizeof(thumbprint);
        if (!::CryptHashCertificate(0, CALG_SHA1, 0, reinterpret_cast<const BYTE*>(der.data()),
                                    static_cast<DWORD>(der.size()), thumbprint, &size)) {
            return;
        }
        std::wstring key = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
        const wchar_t* digits = L"0123456789ABCDEF";
        for (DWORD i = 0; i < size; ++i) {
            key += digits[thumbprint[i] >> 4];
            key += digits[thumbprint[i] & 15];
        }
        saved_.reset(new SavedRegistryValues(HKEY_CURRENT_USER, key.c_str(), {L"Blob"}));
        HCERTSTORE root = ::CertOpenSystemStoreW(0, L"ROOT");
        if (root == nullptr) {
            return;
        }
        ok_ = ::CertAddEncodedCertificateToStore(
                  root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                  static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING, nullptr) != FALSE;
        // The registry-backed store writes its additions when it is closed.
        ::CertCloseStore(root, 0);
    }
    TrustedRootCertificate(const TrustedRootCertificate&) = delete;
    TrustedRootCertificate& operator=(const TrustedRootCertificate&) = delete;

    bool ok() const { return ok_; }

private:
    std::unique_ptr<SavedRegistryValues> saved_;
    bool ok_ = false;
};

}  // namespace testsupport
