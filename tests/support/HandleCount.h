// Counting the process's open kernel handles, for tests that prove nothing is left open.
#pragma once

#include <windows.h>

#include <cstdint>

namespace testsupport {

// Open kernel handles of this process. Wine's GetProcessHandleCount reports 0, so then the handle
// values are probed one by one.
inline unsigned long CountProcessHandles() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) {
        return count;
    }
    unsigned long probed = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++probed;
        }
    }
    return probed;
}

}  // namespace testsupport
