// The user's browser connection settings as WinHTTP reads them, written by a test and put back
// when it ends.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace testsupport {

inline const wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
inline const wchar_t kDefaultSettings[] = L"DefaultConnectionSettings";

// Writes the binary connection settings that WinHTTP reads: a header (version, counter, flags)
// then length-prefixed proxy, bypass and script URL texts. Restores the old value at the end.
class ConnectionSettings {
public:
    ConnectionSettings() {
        ::RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key_, nullptr);
        DWORD size = 0;
        had_ = ::RegQueryValueExW(key_, kDefaultSettings, nullptr, nullptr, nullptr, &size) ==
               ERROR_SUCCESS;
        if (had_) {
            old_.resize(size);
            ::RegQueryValueExW(key_, kDefaultSettings, nullptr, nullptr, old_.data(), &size);
        }
    }
    ~ConnectionSettings() {
        if (had_) {
            ::RegSetValueExW(key_, kDefaultSettings, 0, REG_BINARY, old_.data(),
                             static_cast<DWORD>(old_.size()));
        } else {
            ::RegDeleteValueW(key_, kDefaultSettings);
        }
        ::RegCloseKey(key_);
    }
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;

    void Write(DWORD flags, const std::string& proxy, const std::string& bypass,
               const std::string& script) {
        std::vector<BYTE> data;
        auto dword = [&data](DWORD v) {
            for (int i = 0; i < 4; ++i) {
                data.push_back(static_cast<BYTE>(v >> (8 * i)));
            }
        };
        auto text = [&](const std::string& t) {
            dword(static_cast<DWORD>(t.size()));
            data.insert(data.end(), t.begin(), t.end());
        };
        dword(0x46);
        dword(++counter_);
        dword(flags);
        text(proxy);
        text(bypass);
        text(script);
        for (int i = 0; i < 8; ++i) {
            dword(0);
        }
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key_, kDefaultSettings, 0, REG_BINARY,
                                                  data.data(), static_cast<DWORD>(data.size())));
    }

private:
    HKEY key_ = nullptr;
    bool had_ = false;
    std::vector<BYTE> old_;
    DWORD counter_ = 100;
};

// No proxy in the user's settings for the scope, as WinHTTP and WinINet read them: direct
// connection settings and ProxyEnable 0. Both are put back at the end.
class NoUserProxy {
public:
    NoUserProxy() {
        ::RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &key_, nullptr);
        DWORD size = sizeof(oldEnable_);
        hadEnable_ =
            ::RegQueryValueExW(key_, L"ProxyEnable", nullptr, nullptr,
                               reinterpret_cast<BYTE*>(&oldEnable_), &size) == ERROR_SUCCESS;
        const DWORD off = 0;
        ::RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off),
                         sizeof(off));
        settings_.Write(1, "", "", "");
    }
    ~NoUserProxy() {
        if (hadEnable_) {
            ::RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&oldEnable_), sizeof(oldEnable_));
        } else {
            ::RegDeleteValueW(key_, L"ProxyEnable");
        }
        ::RegCloseKey(key_);
    }
    NoUserProxy(const NoUserProxy&) = delete;
    NoUserProxy& operator=(const NoUserProxy&) = delete;

private:
    static constexpr const wchar_t* kInternetSettings =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    ConnectionSettings settings_;
    HKEY key_ = nullptr;
    bool hadEnable_ = false;
    DWORD oldEnable_ = 0;
};

}  // namespace testsupport
