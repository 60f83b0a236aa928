// Cost of the logging call sites: a disabled one (logging off) and an enabled one that writes
// the line to the day's file.
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/Loglib.h"

namespace {

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / frequency.QuadPart;
}

std::wstring TodayFile() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t name[32];
    swprintf(name, 32, L"%04u-%02u-%02u.txt", now.wYear, now.wMonth, now.wDay);
    return std::wstring(LogFolder()) + name;
}

}  // namespace

int main() {
    LogRelease();
    const int disabledCalls = 50000000;
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < disabledCalls; ++i) {
        ORVEL_LOG(LOG_INFO, L"disabled %d\n", i);
    }
    QueryPerformanceCounter(&end);
    printf("log_disabled_call_cost: %.2f ns\n", Seconds(start, end) * 1e9 / disabledCalls);

    if (LogInit(kLogModuleId) != 1) {
        fprintf(stderr, "log_bench: LogInit failed\n");
        return 1;
    }
    const std::wstring path = TodayFile();
    const int lines = 3000;
    QueryPerformanceCounter(&start);
    for (int i = 0; i < lines; ++i) {
        ORVEL_LOG(LOG_INFO, L"benchmark line %d with a typical amount of text: %s\n", i,
                  L"host example.test, port 443");
    }
    QueryPerformanceCounter(&end);
    printf("log_enabled_lines_per_second: %.0f lines/s\n", lines / Seconds(start, end));
    LogRelease();
    DeleteFileW(path.c_str());
    return 0;
}
