// Helpers shared by the benchmark programs: a clock, the process's handle count and private
// bytes, and growth in percent.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/Utility.h"
#include "support/GatewaySimulator.h"

namespace bench {

// Seconds on the performance counter.
inline double Now() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) / frequency.QuadPart;
}

struct ProcessFigures {
    DWORD handles;
    SIZE_T privateBytes;
};

// One entry of the system handle table (information class 16).
struct SystemHandleEntry {
    ULONG ownerPid;
    UCHAR objectType;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};

struct SystemHandleTable {
    ULONG count;
    SystemHandleEntry entries[1];
};

// Handles of this process counted in the system handle table; 0 when it cannot be read.
inline DWORD CountHandlesInSystemTable() {
    using QueryFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONG needed = 0;
        LONG status = query(16, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) {
            const auto* table = reinterpret_cast<const SystemHandleTable*>(buffer.data());
            DWORD mine = 0;
            for (ULONG i = 0; i < table->count; ++i) {
                mine += table->entries[i].ownerPid == GetCurrentProcessId() ? 1 : 0;
            }
            return mine;
        }
        buffer.resize(buffer.size() * 2);
    }
    return 0;
}

inline ProcessFigures Measure() {
    ProcessFigures figures = {};
    // Wine reports 0 from GetProcessHandleCount; the system handle table has the real count.
    if (!GetProcessHandleCount(GetCurrentProcess(), &figures.handles) || figures.handles == 0) {
        figures.handles = CountHandlesInSystemTable();
    }
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    // PrivateUsage and PagefileUsage are both the commit charge; Wine fills only the latter.
    figures.privateBytes =
        counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    return figures;
}

inline double GrowthPercent(double before, double after) {
    return before > 0 ? (after - before) * 100.0 / before : 0.0;
}

// Keeps the user's Proxy.ini out of the way while it lives and puts it back afterwards: the
// portal request driver then takes its default road (the system settings, which name no proxy
// here), and what a benchmark's monitor captures into the file does not outlive it.
class ProxyIniAside {
public:
    ProxyIniAside()
        : path_(GetCurrentUserProxyConfDir(0) + L"\\Proxy.ini"), aside_(path_ + L".bench") {
        moved_ = MoveFileExW(path_.c_str(), aside_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
    }
    ~ProxyIniAside() {
        DeleteFileW(path_.c_str());
        if (moved_) {
            MoveFileExW(aside_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    ProxyIniAside(const ProxyIniAside&) = delete;
    ProxyIniAside& operator=(const ProxyIniAside&) = delete;

private:
    std::wstring path_;
    std::wstring aside_;
    bool moved_ = false;
};

// Starts Winsock and the gateway simulator; false, said on stderr for program, when the simulator
// does not start.
inline bool StartGatewaySimulator(const char* program, testsupport::GatewaySimulator* simulator) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    if (!simulator->Start()) {
        fprintf(stderr, "%s: the gateway simulator did not start\n", program);
        return false;
    }
    return true;
}

}  // namespace bench
