/*
 * Works out which Windows release is running and returns it as the small code that OSVersion.h
 * lists. Two version sources sit behind swappable atomic function pointers: the reported version
 * (GetVersionExW) drives GetOSVersionCode, and the actual version (RtlGetVersion) drives
 * IsWindowsVersionOrGreater. SetVersionSource swaps either source and hands back the one it
 * replaced. Each detected release is logged at LOG_INFO, and an unknown platform at LOG_ERROR.
 */
#include "common/OSVersion.h"

#include <windows.h>

#include <atomic>

#include "common/Loglib.h"

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// Looked up once per process; the race of two first callers only repeats the same lookup.
RtlGetVersionFn RtlGetVersionEntry() {
    // A null entry, when ntdll or its export is not found, makes every actual-version query fail.
    static RtlGetVersionFn entry = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<RtlGetVersionFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
    }();
    return entry;
}

bool RealActualVersion(OSVERSIONINFOEXW* info) {
    RtlGetVersionFn rtlGetVersion = RtlGetVersionEntry();
    // RtlGetVersion returns an NTSTATUS, where zero means success.
    return rtlGetVersion && rtlGetVersion(info) == 0;
}

bool RealReportedVersion(OSVERSIONINFOEXW* info) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    // Because the caller sets dwOSVersionInfoSize to the extended size, the call also fills
    // wProductType, which the workstation checks read.
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info)) != FALSE;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Atomic, so that SetVersionSource can swap a source while other threads are reading versions.
std::atomic<bool (*)(OSVERSIONINFOEXW*)> g_reportedVersion{&RealReportedVersion};
std::atomic<bool (*)(OSVERSIONINFOEXW*)> g_actualVersion{&RealActualVersion};

}  // namespace

VersionSource SetVersionSource(VersionSource source) {
    VersionSource previous;
    previous.reported =
        g_reportedVersion.exchange(source.reported ? source.reported : &RealReportedVersion);
    previous.actual = g_actualVersion.exchange(source.actual ? source.actual : &RealActualVersion);
    return previous;
}

bool IsWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned servicePackMajor) {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    // A failed query answers false rather than guessing.
    if (!g_actualVersion.load()(&info)) {
        return false;
    }
    // Compares major, then minor, then service pack. For example, on an actual 10.0 with a query
    // of (6, 3, 0), 10 > 6 gives true; with a query of (10, 0, 0), every part is equal and 0 >= 0
    // gives true.
    if (info.dwMajorVersion != major) {
        return info.dwMajorVersion > major;
    }
    if (info.dwMinorVersion != minor) {
        return info.dwMinorVersion > minor;
    }
    return info.wServicePackMajor >= servicePackMajor;
}

int GetOSVersionCode() {
    // The processor architecture is only needed to tell the 5.2 workstation case apart.
    SYSTEM_INFO system = {};
    GetSystemInfo(&system);
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!g_reportedVersion.load()(&info)) {
        return -1;
    }
    const DWORD major = info.dwMajorVersion;
    const DWORD minor = info.dwMinorVersion;
    const bool workstation = info.wProductType == VER_NT_WORKSTATION;

    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // Minor version 0 on this platform counts as unknown.
        if (minor == 0) {
            return -1;
        }
        ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows 98!\n");
        return 0;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
        ORVEL_LOG(LOG_ERROR,
                  L"utilitylib: The OS is unknown. PlatformID = %d. MajorVersion = %d. "
                  L"MinorVersion = %d.\n",
                  static_cast<int>(info.dwPlatformId), static_cast<int>(major),
                  static_cast<int>(minor));
        return -1;
    }
    if (major == 5) {
        if (minor == 0) {
            ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows 2000!\n");
            return 1;
        }
        if (minor == 1) {
            ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows XP!\n");
            return 2;
        }
        if (minor == 2) {
            // A 5.2 workstation on AMD64 shares code 2 with 5.1.
            if (workstation && system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
                ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows XP 64bit!\n");
                return 2;
            }
            if (GetSystemMetrics(SM_SERVERR2) != 0) {
                ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is Windows Server 2003 R2!\n");
            } else {
                ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is Windows Server 2003!\n");
            }
            return 3;
        }
        return -1;
    }
    if (major == 6) {
        if (minor == 0) {
            if (workstation) {
                ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is vista!\n");
                return 4;
            }
            ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is Windows Server 2008!\n");
            return 5;
        }
        if (minor == 1) {
            if (workstation) {
                ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows 7!\n");
                return 6;
            }
            ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is Windows Server 2008 R2!\n");
            return 5;
        }
        // For 6.2 and later, the reported version can stay at 6.2 for programs without a manifest,
        // so the actual version decides between code 8 and code 7.
        if (IsWindowsVersionOrGreater(10, 0, 0)) {
            ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows 10!\n");
            return 8;
        }
        ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is windows 8!\n");
        return 7;
    }
    // A program with a manifest can be told 10.0 directly: workstations get 8, and servers share
    // code 5.
    if (major >= 7) {
        if (workstation) {
            ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is Windows 10!\n");
            return 8;
        }
        ORVEL_LOG(LOG_INFO, L"utilitylib: The OS is Windows Server 2008 2008 2008!\n");
        return 5;
    }
    return -1;
}
