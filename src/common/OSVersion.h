// Windows version detection.
#pragma once

#include <windows.h>

// Version code: -1 unknown, 0 98, 1 2000, 2 XP, 3 2003, 4 Vista, 5 server 2008+, 6 7, 7 8, 8 10.
int GetOSVersionCode();
// True when the running system (from RtlGetVersion) is at least this version.
bool IsWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned servicePackMajor);

// Test seam: where the version comes from. reported is what GetVersionExW tells this program
// (6.2 for every later system when the program has no manifest), actual what RtlGetVersion
// tells (the system's own version); each fills info and returns true on success. A null member
// restores the real call. Returns the source it replaced.
struct VersionSource {
    bool (*reported)(OSVERSIONINFOEXW* info);
    bool (*actual)(OSVERSIONINFOEXW* info);
};
VersionSource SetVersionSource(VersionSource source);
