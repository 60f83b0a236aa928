// DetectSession's monitor captures the user's real proxy settings into Proxy.ini at its start.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>

#include "common/INIFile.h"
#include "common/SessionState.h"
#include "common/Utility.h"
#include "control/CRozerirOzuzadHelper.h"
#include "control/ComModule.h"
#include "proxy/ProxyIniFile.h"
#include "session/SessionMonitor.h"
#include "session/SessionProtocol.h"
#include "support/RegistryValues.h"
#include "support/ScopedGuards.h"

namespace {

// Per-user key whose ProxyEnable, ProxyServer and ProxyOverride values the monitor is expected to
// read.
const wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Replaces the monitor's sleep so its waits return at once and the polling below stays short.
void NoSleep(DWORD) {}
// The gateway gives no thresholds: the monitor ends right after the capture.
std::wstring NoReply(const PortalTarget&, const std::wstring&) {
    return std::wstring();
}

// Sets the user's proxy values for the scope and restores what was there.
class UserProxyValues {
public:
    // Enables the proxy and writes the server and bypass list through saved_.
    void Set(const wchar_t* server, const wchar_t* bypass) {
        saved_.SetDword(L"ProxyEnable", 1);
        saved_.SetText(L"ProxyServer", server);
        saved_.SetText(L"ProxyOverride", bypass);
    }

private:
    // Names exactly the three values Set writes, so each one it touches is restored.
    testsupport::SavedRegistryValues saved_{
        HKEY_CURRENT_USER, kInternetSettings, {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}};
};

// A new INIFile each call sees what the monitor wrote since the last read; a missing key yields an
// empty string, and 511 leaves room for the terminator in the 512-char buffer.
std::wstring ReadCapture(const std::wstring& path, const wchar_t* key) {
    INIFile ini(path);
    wchar_t value[512] = {};
    ini.GetString(kOutsideProxySection, key, value, 511, L"");
    return value;
}

TEST(ProxyCaptureRoadTest, TheMonitorStartedByDetectSessionCapturesTheUserProxy) {
    // COM is initialized here before the helper is created and released by the CoUninitialize at
    // the end.
    ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    UserProxyValues values;
    values.Set(L"capture.corp:3128", L"*.corp;<local>");

    // A previous session's capture, which the monitor must reset first.
    const std::wstring folder = GetCurrentUserProxyConfDir(0);
    // The assertions at the end check both files: the new capture and the backup of the earlier
    // one.
    const std::wstring path = folder + L"\\Proxy.ini";
    const std::wstring backup = folder + L"\\Proxy_backup.ini";
    ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // Existing files at both paths are saved around the test, and the backup is then deleted so
    // stale.corp can only reach it through the monitor.
    testsupport::SavedFile savedCapture(path);
    testsupport::SavedFile savedBackup(backup);
    ::DeleteFileW(backup.c_str());
    {
        ::CloseHandle(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        // The file was just truncated by CREATE_ALWAYS, so only these two stale keys exist in it
        // before the monitor runs.
        INIFile ini(path);
        ini.SetInt(kOutsideProxySection, ProxyIniKey::kScriptRunning, 1);
        ini.SetString(kOutsideProxySection, ProxyIniKey::kSslHost, L"stale.corp");
        ASSERT_TRUE(ini.Save());
    }

    // Both seams are in place before DetectSession starts the monitor, so its thread sleeps
    // through NoSleep and gets the empty NoReply.
    testsupport::ScopedSeam<MonitorSleepFunction> sleep(&SetMonitorSleepFunction, &NoSleep);
    testsupport::ScopedSeam<SessionRequestFunction> request(&SetSessionRequestFunction, &NoReply);
    {
        // The helper lives in this block, so the ComPtr releases it before the final checks.
        ComPtr<ICRozerirOzuzadHelper> helper;
        ASSERT_EQ(S_OK,
                  CCRozerirOzuzadHelper::CreateInstance(nullptr, IID_ICRozerirOzuzadHelper,
                                                        reinterpret_cast<void**>(helper.Put())));
        BSTR host = ::SysAllocString(L"gw.example.test");
        BSTR packed = ::SysAllocString(L"VPNCookie=abc@BrowserType=1");
        // DetectSession returns while the monitor runs on another thread, which is why the loops
        // below poll.
        ASSERT_EQ(S_OK, helper->DetectSession(host, 443, packed, 1, 1, 0, nullptr));
        ::SysFreeString(host);
        ::SysFreeString(packed);

        // The monitor ends by itself once the gateway gives no thresholds.
        for (int i = 0; i < 200 && ReadCapture(path, ProxyIniKey::kIEServer).empty(); ++i) {
            ::Sleep(50);
        }
        // Each loop waits at most 200 × 50 ms = 10 s: first for IEServer to appear, then for
        // g_bThreadRunning to drop to zero.
        for (int i = 0; i < 200 && g_bThreadRunning != 0; ++i) {
            ::Sleep(50);
        }
        // A finished thread means Proxy.ini is no longer being written while the values are read.
        EXPECT_EQ(0u, g_bThreadRunning.load());
    }

    EXPECT_EQ(L"capture.corp:3128", ReadCapture(path, ProxyIniKey::kIEServer));
    EXPECT_EQ(L"*.corp;<local>", ReadCapture(path, ProxyIniKey::kIEBypass));
    EXPECT_EQ(L"2", ReadCapture(path, ProxyIniKey::kIEFlag));  // Wine reports 0x2 for enabled
    // The reset replaced ScriptRunning 1 with 0 and cleared SslHost, while the old stale.corp
    // moved into the backup.
    EXPECT_EQ(L"0", ReadCapture(path, ProxyIniKey::kScriptRunning));
    EXPECT_EQ(L"", ReadCapture(path, ProxyIniKey::kSslHost));
    EXPECT_EQ(L"stale.corp", ReadCapture(backup, ProxyIniKey::kSslHost));
    ::CoUninitialize();
}

}  // namespace
