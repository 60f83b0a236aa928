// Saving registry values for a test's scope: the key is created when missing, the named values
// are read now and put back (or deleted again) when the scope ends; the keys the scope created
// are removed again when they are empty.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

class SavedRegistryValues {
public:
    SavedRegistryValues(HKEY root, const wchar_t* path, std::initializer_list<const wchar_t*> names)
        : root_(root), created_(MissingKeys(root, path)) {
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
        // Deepest first; a key something else filled meanwhile stays.
        for (auto created = created_.rbegin(); created != created_.rend(); ++created) {
            if (!IsEmptyKey(root_, *created) ||
                ::RegDeleteKeyW(root_, created->c_str()) != ERROR_SUCCESS) {
                break;
            }
        }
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

    // The keys of path (itself and its parents below root) that do not exist yet, shallowest
    // first.
    static std::vector<std::wstring> MissingKeys(HKEY root, const std::wstring& path) {
        std::vector<std::wstring> missing;
        size_t end = 0;
        while (end != std::wstring::npos) {
            end = path.find(L'\\', end + 1);
            const std::wstring prefix = path.substr(0, end);
            HKEY key = nullptr;
            if (!missing.empty() ||
                ::RegOpenKeyExW(root, prefix.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
                missing.push_back(prefix);
            } else {
                ::RegCloseKey(key);
            }
        }
        return missing;
    }

    static bool IsEmptyKey(HKEY root, const std::wstring& path) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        DWORD subkeys = 1;
        DWORD values = 1;
        const LSTATUS status =
            ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                               nullptr, nullptr, nullptr, nullptr);
        ::RegCloseKey(key);
        return status == ERROR_SUCCESS && subkeys == 0 && values == 0;
    }

private:
    struct Saved {
        std::wstring name;
        bool present;
        DWORD type;
        std::vector<BYTE> data;
    };
    HKEY root_;
    std::vector<std::wstring> created_;
    HKEY key_ = nullptr;
    std::vector<Saved> saved_;
};

}  // namespace testsupport
