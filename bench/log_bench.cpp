// Cost of the logging call sites: a disabled one (logging off) and an enabled one that writes
// the line to the day's file, against the floor of that write: opening the day's file, appending
// one UTF-16 line of the same length and closing it again, as the logger must for every line.
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/Handle.h"
#include "common/LogShared.h"
#include "common/Loglib.h"

namespace {

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) / frequency.QuadPart;
}

double Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    LARGE_INTEGER zero = {};
    return Seconds(zero, now);
}

std::wstring TodayFile() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t name[32];
    swprintf(name, 32, L"%04u-%02u-%02u.txt", now.wYear, now.wMonth, now.wDay);
    return std::wstring(LogFolder()) + name;
}

void LogOneLine(int i) {
    ORVEL_LOG(LOG_INFO, L"benchmark line %d with a typical amount of text: %s\n", i,
              L"host example.test, port 443");
}

// What the logger's line above comes to in the file, give or take a digit.
const wchar_t kFloorLine[] =
    L"12/13/26 14:22:17.123 P-1234: T-5678: RAV UvirurI: (INFO): log_bench.cpp:35  "
    L"<log_bench.exe> benchmark line 1234 with a typical amount of text: host example.test, "
    L"port 443\r\n";

// The floor: the day's file opened as the logger opens it (for appending, without write sharing),
// one line appended, the file closed.
bool AppendOneLine(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file, kFloorLine, sizeof(kFloorLine) - sizeof(wchar_t), &written, nullptr);
    CloseHandle(file);
    return ok != FALSE;
}

// The floor with the two looks every line must take before it writes: whether a collector runs
// (its event can be opened) and whether the file gate is open. Each is one call to the system,
// as cheap as the open, append or close on Windows; under Wine each is a request to the
// wineserver like those three, so they alone keep the logger well under the bare floor there.
bool AppendOneCheckedLine(const std::wstring& path, HANDLE gate) {
    HANDLE running = OpenEventW(SYNCHRONIZE, FALSE, Loglib::kCollectorRunningEvent);
    if (running) {
        CloseHandle(running);
    }
    if (WaitForSingleObject(gate, 0) != WAIT_OBJECT_0) {
        return false;
    }
    return AppendOneLine(path);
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
    const Loglib::ObjectNames& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    const UniqueHandle gate(CreateEventW(nullptr, TRUE, TRUE, names.fileGate));
    if (!gate) {
        fprintf(stderr, "log_bench: the file gate cannot be opened (%lu)\n", GetLastError());
        return 1;
    }
    // The logger and the floors take turns in short rounds, so that a change in the machine's
    // load during the run weighs on all alike.
    const int rounds = 20;
    const int linesPerRound = 150;
    double logSeconds = 0;
    double floorSeconds = 0;
    double checkedSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        double begin = Now();
        for (int i = 0; i < linesPerRound; ++i) {
            LogOneLine(i);
        }
        logSeconds += Now() - begin;
        begin = Now();
        for (int i = 0; i < linesPerRound; ++i) {
            if (!AppendOneLine(path)) {
                fprintf(stderr, "log_bench: appending to %ls failed (%lu)\n", path.c_str(),
                        GetLastError());
                return 1;
            }
        }
        floorSeconds += Now() - begin;
        begin = Now();
        for (int i = 0; i < linesPerRound; ++i) {
            if (!AppendOneCheckedLine(path, gate.get())) {
                fprintf(stderr, "log_bench: the checked append to %ls failed (%lu)\n", path.c_str(),
                        GetLastError());
                return 1;
            }
        }
        checkedSeconds += Now() - begin;
    }
    const double lines = static_cast<double>(rounds) * linesPerRound;
    const double logRate = lines / logSeconds;
    const double floorRate = lines / floorSeconds;
    printf("log_enabled_lines_per_second: %.0f lines/s\n", logRate);
    printf("log_append_floor_lines_per_second: %.0f lines/s\n", floorRate);
    printf("log_vs_append_floor_ratio: %.3f ratio\n", logRate / floorRate);
    const double checkedRate = lines / checkedSeconds;
    printf("log_checked_append_floor_lines_per_second: %.0f lines/s\n", checkedRate);
    printf("log_checked_floor_vs_append_floor_ratio: %.3f ratio\n", checkedRate / floorRate);
    printf("log_vs_checked_append_floor_ratio: %.3f ratio\n", logRate / checkedRate);
    LogRelease();
    DeleteFileW(path.c_str());
    return 0;
}
