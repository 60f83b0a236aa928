// A live log viewer: takes the records that loggers hand over through the shared section and
// prints one line per record on standard output (UTF-8).
//
//   logcollector [--count N] [--idle-ms MS] [--level N]
//
// --count ends after N records, --idle-ms after that long without a record (default: run until
// Ctrl+C), --level sets the configured level of every module in the shared table first.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "common/Handle.h"
#include "common/LogShared.h"

namespace {

volatile LONG g_stop = 0;

BOOL WINAPI OnConsoleCtrl(DWORD) {
    InterlockedExchange(&g_stop, 1);
    return TRUE;
}

std::string ToUtf8(const wchar_t* text, size_t maxChars) {
    const int length = static_cast<int>(wcsnlen(text, maxChars));
    if (length == 0) {
        return std::string();
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
    return out;
}

// Prints one record; line feeds inside the message are shown as "\n".
void PrintRecord(const Loglib::SharedSection& record) {
    std::string message = ToUtf8(record.message, Loglib::kMessageChars);
    std::string escaped;
    for (char c : message) {
        if (c == '\n') {
            escaped += "\\n";
        } else if (c != '\r') {
            escaped += c;
        }
    }
    const SYSTEMTIME& t = record.time;
    printf(
        "%04u-%02u-%02u %02u:%02u:%02u.%03u module=%u level=%u pid=%u tid=%u file=%s line=%u "
        "exe=%s msg=%s\n",
        t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, record.moduleId,
        record.level, record.processId, record.threadId,
        ToUtf8(record.sourceFile, Loglib::kPathChars).c_str(), record.line,
        ToUtf8(record.exeName, Loglib::kPathChars).c_str(), escaped.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long count = 0;
    DWORD idleMs = INFINITE;
    long level = -1;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (hasValue && option == "--count") {
            count = strtoul(argv[i + 1], nullptr, 10);
        } else if (hasValue && option == "--idle-ms") {
            idleMs = strtoul(argv[i + 1], nullptr, 10);
        } else if (hasValue && option == "--level") {
            level = strtol(argv[i + 1], nullptr, 10);
        } else {
            fprintf(stderr, "usage: logcollector [--count N] [--idle-ms MS] [--level N]\n");
            return 2;
        }
    }
    SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);

    const Loglib::ObjectNames& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    UniqueHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(Loglib::SharedSection), names.section));
    if (!section) {
        fprintf(stderr, "logcollector: cannot open the shared section (%lu)\n", GetLastError());
        return 1;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    auto* view = static_cast<Loglib::SharedSection*>(
        MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Loglib::SharedSection)));
    if (!view) {
        fprintf(stderr, "logcollector: cannot map the shared section (%lu)\n", GetLastError());
        return 1;
    }
    // Loggers that start later open this section and take its table as it is: without the
    // built-in table every module would stand at level 0 and log nothing.
    if (created) {
        memcpy(view->modules, Loglib::kBuiltinModules, sizeof(Loglib::kBuiltinModules));
    }
    if (level >= 0) {
        for (auto& module : view->modules) {
            module.level = static_cast<uint32_t>(level);
        }
    }
    // One record at a time: a logger waits for slot-free, fills the record, signals data-ready.
    UniqueHandle slotFree(CreateEventW(nullptr, FALSE, TRUE, names.slotFree));
    UniqueHandle dataReady(CreateEventW(nullptr, FALSE, FALSE, names.dataReady));
    UniqueHandle collectorReady(CreateEventW(nullptr, TRUE, TRUE, names.collectorReady));
    UniqueHandle running(CreateEventW(nullptr, TRUE, TRUE, Loglib::kCollectorRunningEvent));
    if (!slotFree || !dataReady || !collectorReady || !running) {
        fprintf(stderr, "logcollector: cannot create the collector events (%lu)\n", GetLastError());
        UnmapViewOfFile(view);
        return 1;
    }
    printf("logcollector: ready\n");
    fflush(stdout);

    unsigned long received = 0;
    DWORD idle = 0;
    const DWORD step = 100;
    while (!g_stop && (count == 0 || received < count)) {
        if (WaitForSingleObject(dataReady.get(), step) == WAIT_OBJECT_0) {
            PrintRecord(*view);
            ++received;
            idle = 0;
            SetEvent(slotFree.get());
            continue;
        }
        idle += step;
        if (idleMs != INFINITE && idle >= idleMs) {
            break;
        }
    }
    UnmapViewOfFile(view);
    return 0;
}
