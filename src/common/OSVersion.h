// Windows version detection.
#pragma once

// Version code: -1 unknown, 0 98, 1 2000, 2 XP, 3 2003, 4 Vista, 5 server 2008+, 6 7, 7 8, 8 10.
int GetOSVersionCode();
// True when the running system (from RtlGetVersion) is at least this version.
bool IsWindowsVersionOrGreater(unsigned major, unsigned minor, unsigned servicePackMajor);
