// Keeps the remembered gateway certificates (HKCU) and the machine's gateway trust policy
// (HKLM) as a test found them: saved when the scope starts, cleared for the test, put back when
// it ends, also when an assertion ends the test early. The registry is reached directly, so the
// guard also covers a control that runs in another process (cscript, regsvr32).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "support/RegistryValues.h"
#include "tunnel/GatewayTrust.h"

namespace testsupport {

class ScopedGatewayTrustStore {
public:
    ScopedGatewayTrustStore()
        : policy_(HKEY_LOCAL_MACHINE, kGatewayTrustPolicyKey,
                  {kRequireVerifiedGatewayValue, kPinnedGatewayFingerprintValue}) {
        for (size_t i = 0; i < kParents; ++i) {
            parentExisted_[i] = KeyExists(kParentKeys[i]);
        }
        HKEY key = nullptr;
        existed_ = ::RegOpenKeyExW(HKEY_CURRENT_USER, kGatewayTrustUserKey, 0, KEY_READ, &key) ==
                   ERROR_SUCCESS;
        if (existed_) {
            for (DWORD i = 0;; ++i) {
                wchar_t name[512];
                DWORD nameLength = 512;
                Value value;
                value.data.resize(1024);
                DWORD size = static_cast<DWORD>(value.data.size());
                if (::RegEnumValueW(key, i, name, &nameLength, nullptr, &value.type,
                                    value.data.data(), &size) != ERROR_SUCCESS) {
                    break;
                }
                value.name.assign(name, nameLength);
                value.data.resize(size);
                saved_.push_back(value);
            }
            ::RegCloseKey(key);
        }
        Clear();
        policy_.DeleteAll();
    }
    ~ScopedGatewayTrustStore() {
        Clear();
        // The parents a remembered certificate made go again when they were not there before
        // and hold nothing now.
        for (size_t i = 0; i < kParents; ++i) {
            if (!parentExisted_[i]) {
                DeleteIfEmpty(kParentKeys[i]);
            }
        }
        if (!existed_) {
            return;
        }
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, kGatewayTrustUserKey, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return;
        }
        for (const Value& value : saved_) {
            ::RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.data(),
                             static_cast<DWORD>(value.data.size()));
        }
        ::RegCloseKey(key);
    }
    ScopedGatewayTrustStore(const ScopedGatewayTrustStore&) = delete;
    // The keys above the remembered certificates, innermost first.
    static constexpr size_t kParents = 2;
    static constexpr const wchar_t* kParentKeys[kParents] = {L"Software\\VPN\\SessionManagement",
                                                            L"Software\\VPN"};
    static bool KeyExists(const wchar_t* path) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        ::RegCloseKey(key);
        return true;
    }
    static void DeleteIfEmpty(const wchar_t* path) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return;
        }
        DWORD subkeys = 1;
        DWORD values = 1;
        const LSTATUS status = ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr,
                                                  nullptr, &values, nullptr, nullptr, nullptr,
                                                  nullptr);
        ::RegCloseKey(key);
        if (status == ERROR_SUCCESS && subkeys == 0 && values == 0) {
            ::RegDeleteKeyW(HKEY_CURRENT_USER, path);
        }
    }
    ScopedGatewayTrustStore& operator=(const ScopedGatewayTrustStore&) = delete;

    // Forgets every remembered gateway certificate.
    static void Clear() { ::RegDeleteTreeW(HKEY_CURRENT_USER, kGatewayTrustUserKey); }
    // The fingerprint remembered for host:port, empty when none.
    static std::wstring Remembered(const std::wstring& hostPort) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, kGatewayTrustUserKey, 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return std::wstring();
        }
        wchar_t text[257] = {};
        DWORD size = sizeof(text) - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS status = ::RegQueryValueExW(key, hostPort.c_str(), nullptr, &type,
                                                  reinterpret_cast<BYTE*>(text), &size);
        ::RegCloseKey(key);
        return status == ERROR_SUCCESS && type == REG_SZ ? std::wstring(text) : std::wstring();
    }
    // The machine policy for this scope.
    SavedRegistryValues& Policy() { return policy_; }

private:
    struct Value {
        std::wstring name;
        DWORD type = REG_SZ;
        std::vector<BYTE> data;
    };
    SavedRegistryValues policy_;
    bool existed_ = false;
    bool parentExisted_[kParents] = {};
    std::vector<Value> saved_;
};

}  // namespace testsupport
