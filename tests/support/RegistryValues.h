// Saving registry values for a test's scope: the key is created when missing, the named values
// are read now and put back (or deleted again) when the scope ends.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

class SavedRegistryValues {
public:
    SavedRegistryValues(HKEY root, const wchar_t* path,
                        std::initializer_list<const wchar_t*> names) {
        ::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        for (const wchar_t* name : names) {
            Saved saved{name, false, 0, std::vector<BYTE>(4096)};
            DWORD size = static_cast<DWORD>(saved.data.size());
            saved.present =
                key_ != nullptr && ::RegQueryValueExW(key_, name, nullptr, &saved.type,
                                                      saved.data.data(), &size) == ERROR_SUCCESS;
            saved.data.resize(saved.present ? size : 0);
            saved_.push_back(saved);
        }
    }
    ~SavedRegistryValues() {
        if (key_ == nullptr) {
            return;
        }
        for (const Saved& saved : saved_) {
            if (saved.present) {
                ::RegSetValueExW(key_, saved.name.c_str(), 0, saved.type, saved.data.data(),
                                 static_cast<DWORD>(saved.data.size()));
            } else {
                ::RegDeleteValueW(key_, saved.name.c_str());
            }
        }
        ::RegCloseKey(key_);
    }
    SavedRegistryValues(const SavedRegistryValues&) = delete;
    SavedRegistryValues& operator=(const SavedRegistryValues&) = delete;

    // The open key (null when it could not be created).
    HKEY key() const { return key_; }

    // Deletes every saved value (they come back when the scope ends).
    void DeleteAll() {
        for (const Saved& saved : saved_) {
            ::RegDeleteValueW(key_, saved.name.c_str());
        }
    }
    void SetDword(const wchar_t* name, DWORD value) {
        ::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof(value));
    }
    void SetText(const wchar_t* name, const std::wstring& text) {
        ::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }

private:
    struct Saved {
        std::wstring name;
        bool present;
        DWORD type;
        std::vector<BYTE> data;
    };
    HKEY key_ = nullptr;
    std::vector<Saved> saved_;
};

}  // namespace testsupport
