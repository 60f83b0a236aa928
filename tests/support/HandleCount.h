// Counting the process's open kernel handles, for tests that prove nothing is left open.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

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

// Open kernel handles of another process (a host the test started), from the system's handle
// table; ~0ul when the table cannot be read. The table names processes by the low 16 bits of
// their identifiers, which tell the test's few processes apart.
inline unsigned long CountHandlesOf(DWORD processId) {
    struct Entry {
        USHORT process;
        USHORT creatorBackTrace;
        UCHAR objectType;
        UCHAR attributes;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using QueryFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    const ULONG kSystemHandleInformation = 16;
    const LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<ULONG_PTR> buffer(1 << 16);
    for (int attempt = 0; query != nullptr && attempt < 8; ++attempt) {
        ULONG needed = 0;
        const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR));
        const LONG status = query(kSystemHandleInformation, buffer.data(), size, &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(buffer.size() * 2 + needed / sizeof(ULONG_PTR));
            continue;
        }
        if (status != 0) {
            break;
        }
        const auto* table = reinterpret_cast<const Table*>(buffer.data());
        unsigned long count = 0;
        for (ULONG i = 0; i < table->count; ++i) {
            count += table->entries[i].process == static_cast<USHORT>(processId) ? 1 : 0;
        }
        return count;
    }
    return ~0ul;
}

}  // namespace testsupport
