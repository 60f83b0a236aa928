// Version detection against the version the running system reports.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/Loglib.h"
#include "common/OSVersion.h"
#include "support/LogCapture.h"

namespace {

OSVERSIONINFOEXW RealVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (rtlGetVersion) {
        rtlGetVersion(&info);
    }
    return info;
}

TEST(OSVersion, VersionComparisonIsOrderedByMajorMinorAndServicePack) {
    const OSVERSIONINFOEXW v = RealVersion();
    ASSERT_GT(v.dwMajorVersion, 0u);
    const unsigned major = v.dwMajorVersion;
    const unsigned minor = v.dwMinorVersion;
    const unsigned sp = v.wServicePackMajor;
    EXPECT_TRUE(IsWindowsVersionOrGreater(major, minor, sp));
    EXPECT_TRUE(IsWindowsVersionOrGreater(major, minor, 0));
    EXPECT_FALSE(IsWindowsVersionOrGreater(major, minor, sp + 1));
    EXPECT_FALSE(IsWindowsVersionOrGreater(major, minor + 1, 0));
    EXPECT_FALSE(IsWindowsVersionOrGreater(major + 1, 0, 0));
    EXPECT_TRUE(IsWindowsVersionOrGreater(major - 1, 99, 99));
}

TEST(OSVersion, CodeAndLogTextFollowTheReportedVersion) {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof(v);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    const bool workstation = v.wProductType == VER_NT_WORKSTATION;
    struct Case {
        DWORD major;
        DWORD minor;
        bool workstation;
        int code;
        const wchar_t* text;
    };
    const Case cases[] = {
        {6, 0, true, 4, L"utilitylib: The OS is vista!\r\n"},
        {6, 0, false, 5, L"utilitylib: The OS is Windows Server 2008!\r\n"},
        {6, 1, true, 6, L"utilitylib: The OS is windows 7!\r\n"},
        {6, 1, false, 5, L"utilitylib: The OS is Windows Server 2008 R2!\r\n"},
    };
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    const int code = GetOSVersionCode();
    bool checked = false;
    for (const Case& c : cases) {
        if (c.major == v.dwMajorVersion && c.minor == v.dwMinorVersion &&
            c.workstation == workstation) {
            EXPECT_EQ(code, c.code);
            EXPECT_TRUE(log.Has(L"INFO", L"OSVersion.cpp", c.text));
            checked = true;
        }
    }
    if (!checked && v.dwMajorVersion == 6 && v.dwMinorVersion >= 2) {
        // Windows 8 and later report 6.2 to programs without a manifest.
        EXPECT_EQ(code, IsWindowsVersionOrGreater(10, 0, 0) ? 8 : 7);
        checked = true;
    }
    EXPECT_TRUE(checked) << "no expectation for " << v.dwMajorVersion << "." << v.dwMinorVersion;
}

}  // namespace
