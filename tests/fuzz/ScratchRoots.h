// The predefined registry roots redirected to a scratch key for as long as the object lives; the
// scratch key is removed afterwards. Targets whose code writes the registry (the registration
// script, the gateway trust of a TLS handshake) run under it, so the run leaves the machine's
// registry as it found it.
#pragma once

#include <windows.h>

#include <string>

namespace fuzz {

class ScratchRoots {
public:
    ScratchRoots() {
        const std::wstring name =
            L"Software\\OrvelFuzzScratch\\" + std::to_wstring(::GetCurrentProcessId());
        ::RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &scratch_, nullptr);
        for (HKEY root : kRoots) {
            ::RegOverridePredefKey(root, scratch_);
        }
    }
    ~ScratchRoots() {
        for (HKEY root : kRoots) {
            ::RegOverridePredefKey(root, nullptr);
        }
        ::RegDeleteTreeW(scratch_, nullptr);
        ::RegCloseKey(scratch_);
        HKEY parent = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\OrvelFuzzScratch", 0, KEY_ALL_ACCESS,
                            &parent) == ERROR_SUCCESS) {
            ::RegDeleteKeyW(parent, std::to_wstring(::GetCurrentProcessId()).c_str());
            ::RegCloseKey(parent);
        }
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\OrvelFuzzScratch");
    }
    bool ok() const { return scratch_ != nullptr; }

private:
    const HKEY kRoots[4] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
    HKEY scratch_ = nullptr;
};

}  // namespace fuzz
