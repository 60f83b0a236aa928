// Version detection against the version the running system reports.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/Loglib.h"
#include "common/OSVersion.h"
#include "support/LogCapture.h"
#include "support/ScopedGuards.h"

namespace {

// Reads the version through RtlGetVersion, looked up in ntdll at run time, which reports the
// system's own version whatever the manifest says. If the lookup fails, the struct stays zeroed
// apart from its size, so dwMajorVersion is 0 and the assertion below stops the test.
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

// For example, on 10.0 with no service pack: (10,0,0) holds; (10,0,1), (10,1,0) and (11,0,0) fail;
// (9,99,99) holds, because a higher major outranks any minor or service pack.
TEST(OSVersion, VersionComparisonIsOrderedByMajorMinorAndServicePack) {
    const OSVERSIONINFOEXW v = RealVersion();
    // This also keeps major - 1 below from wrapping around to the largest unsigned value.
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

// The versions a row of the table below reports through the version seam.
OSVERSIONINFOEXW g_reported;
OSVERSIONINFOEXW g_actual;
// Seam functions that hand out whatever the current table row stored in the globals, and always
// succeed.
bool Reported(OSVERSIONINFOEXW* info) {
    *info = g_reported;
    return true;
}
bool Actual(OSVERSIONINFOEXW* info) {
    *info = g_actual;
    return true;
}

// Service pack fields stay zero; only the platform, the version pair and the product type differ
// between rows.
OSVERSIONINFOEXW Version(DWORD platform, DWORD major, DWORD minor, bool workstation) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwPlatformId = platform;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wProductType = workstation ? VER_NT_WORKSTATION : VER_NT_SERVER;
    return info;
}

// For each row, the test sets both seam results, calls GetOSVersionCode, and checks the returned
// code. It then checks that exactly one new "The OS is" line was logged at the row's level, or
// none when the row has no text.
TEST(OSVersion, CodeAndLogTextFollowTheReportedVersion) {
    // 5.2 tells XP 64-bit from Server 2003 by the processor this process sees, and 2003 from
    // 2003 R2 by a system metric: those two stay the real ones.
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    const bool amd64 = system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    const wchar_t* server2003 = GetSystemMetrics(SM_SERVERR2) != 0
                                    ? L"utilitylib: The OS is Windows Server 2003 R2!\r\n"
                                    : L"utilitylib: The OS is Windows Server 2003!\r\n";
    const DWORD nt = VER_PLATFORM_WIN32_NT;
    struct Case {
        DWORD platform;
        DWORD major, minor;
        bool workstation;
        DWORD actualMajor;  // what RtlGetVersion says, when GetVersionExW says 6.2
        int code;
        const wchar_t* level;  // null: nothing logged
        const wchar_t* text;
    };
    // Unknown versions give -1, but only Win32s logs an ERROR line; 9x 4.0 and NT 5.3 log nothing.
    // In the 6.2 row whose actual major is 10, GetVersionExW says Windows 8 while RtlGetVersion
    // says 10, and the result is code 8 with the Windows 10 text.
    const Case cases[] = {
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, true, 4, 0, L"INFO",
         L"utilitylib: The OS is windows 98!\r\n"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, true, 4, -1, nullptr, nullptr},
        {VER_PLATFORM_WIN32s, 3, 1, true, 3, -1, L"ERROR",
         L"utilitylib: The OS is unknown. PlatformID = 0. MajorVersion = 3. MinorVersion = 1.\r\n"},
        {nt, 5, 0, true, 5, 1, L"INFO", L"utilitylib: The OS is windows 2000!\r\n"},
        {nt, 5, 1, true, 5, 2, L"INFO", L"utilitylib: The OS is windows XP!\r\n"},
        {nt, 5, 2, true, 5, amd64 ? 2 : 3, L"INFO",
         amd64 ? L"utilitylib: The OS is windows XP 64bit!\r\n" : server2003},
        {nt, 5, 2, false, 5, 3, L"INFO", server2003},
        {nt, 5, 3, true, 5, -1, nullptr, nullptr},
        {nt, 6, 0, true, 6, 4, L"INFO", L"utilitylib: The OS is vista!\r\n"},
        {nt, 6, 0, false, 6, 5, L"INFO", L"utilitylib: The OS is Windows Server 2008!\r\n"},
        {nt, 6, 1, true, 6, 6, L"INFO", L"utilitylib: The OS is windows 7!\r\n"},
        {nt, 6, 1, false, 6, 5, L"INFO", L"utilitylib: The OS is Windows Server 2008 R2!\r\n"},
        {nt, 6, 2, true, 6, 7, L"INFO", L"utilitylib: The OS is windows 8!\r\n"},
        {nt, 6, 2, true, 10, 8, L"INFO", L"utilitylib: The OS is windows 10!\r\n"},
        {nt, 10, 0, true, 10, 8, L"INFO", L"utilitylib: The OS is Windows 10!\r\n"},
        {nt, 10, 0, false, 10, 5, L"INFO",
         L"utilitylib: The OS is Windows Server 2008 2008 2008!\r\n"},
    };
    // For the whole loop, the reported and actual versions come from the two globals above.
    testsupport::ScopedSeam<VersionSource> source(&SetVersionSource, {&Reported, &Actual});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "platform " << c.platform << ", " << c.major << "." << c.minor
                     << (c.workstation ? "" : " server") << ", actual major " << c.actualMajor);
        g_reported = Version(c.platform, c.major, c.minor, c.workstation);
        // The actual minor follows the reported one only when the majors agree; otherwise it is 0,
        // so that row reads as reported 6.2 and actual 10.0.
        g_actual = Version(c.platform, c.actualMajor, c.actualMajor == c.major ? c.minor : 0,
                           c.workstation);
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        // (Starting the logger may have logged the version already.)
        const size_t before = log.Count(L"utilitylib: The OS is");
        EXPECT_EQ(c.code, GetOSVersionCode());
        if (c.text != nullptr) {
            // Both the level and the source file name are checked along with the text.
            EXPECT_TRUE(log.Has(c.level, L"OSVersion.cpp", c.text));
        }
        // The count is compared with the one taken at 116, so a line logged while the logger
        // starts is not counted.
        EXPECT_EQ(before + (c.text != nullptr ? 1u : 0u), log.Count(L"utilitylib: The OS is"));
    }
}

// Without the seam the real calls answer: this system's own row.
TEST(OSVersion, TheRealVersionGivesAKnownCode) {
    // Codes 4 to 8 cover the table's rows from Vista up to Windows 10.
    const int code = GetOSVersionCode();
    EXPECT_GE(code, 4) << "a system this old does not run the tests";
    EXPECT_LE(code, 8);
}

}  // namespace
