// Process-wide logging: a daily UTF-16 file plus an optional shared-memory log collector.
#pragma once

#include <windows.h>

// Levels of a log record.
enum : unsigned { LOG_OFF = 0, LOG_ERROR = 1, LOG_WARNING = 2, LOG_INFO = 3 };

// Module id of this component in the shared module table.
constexpr unsigned kLogModuleId = 1;

// Initialises the logger for a module (1 to 18); 1 when initialised (now or before), else 0.
int LogInit(unsigned moduleId);
// 1 when a record of this level is wanted; the logger lock is then held until LogLeave.
int LogTest(unsigned level, const wchar_t* sourceFile, unsigned line);
// Formats (wide printf syntax, %s takes a wide string) and emits the current record.
void LogPrint(const wchar_t* format, ...);
// Formats a narrow message (%s takes a narrow string), converts it with CP_ACP, emits it.
void LogPrintA(const char* format, ...);
// Releases the lock taken by a successful LogTest.
void LogLeave();
// Frees everything LogInit created; called when the DLL unloads.
void LogRelease();
// Reads HKCU "Software\VPN\SessionManagement" "Log"; when it is >= 1 the logger starts (as
// LogInit(1)) on the first LogTest, from whichever thread logs first. Safe to call from DllMain:
// it reads the registry and nothing more. LogRelease cancels a start that has not run.
void LogStartFromRegistry();

namespace Loglib {
// Keeps the thread's last-error value unchanged across a log call site.
class LastErrorGuard {
public:
    LastErrorGuard() : saved_(::GetLastError()) {}
    ~LastErrorGuard() { ::SetLastError(saved_); }
    LastErrorGuard(const LastErrorGuard&) = delete;
    LastErrorGuard& operator=(const LastErrorGuard&) = delete;

private:
    DWORD saved_;
};

// Ends the record a successful LogTest began, also when building its arguments throws.
class RecordLeave {
public:
    RecordLeave() = default;
    ~RecordLeave() { ::LogLeave(); }
    RecordLeave(const RecordLeave&) = delete;
    RecordLeave& operator=(const RecordLeave&) = delete;
};
}  // namespace Loglib

#define ORVEL_LOG_WIDEN2(x) L##x
#define ORVEL_LOG_WIDEN(x) ORVEL_LOG_WIDEN2(x)
// The source-file name a record carries. A file whose records must carry another name defines
// ORVEL_LOG_FILE (a wide literal) before its first include.
#ifndef ORVEL_LOG_FILE
#define ORVEL_LOG_FILE ORVEL_LOG_WIDEN(__FILE__)
#endif

// ORVEL_LOG(level, L"format", ...): one wide log record from this source line.
#define ORVEL_LOG(level, ...)                               \
    do {                                                    \
        ::Loglib::LastErrorGuard orvelLogGuard_;            \
        if (::LogTest((level), ORVEL_LOG_FILE, __LINE__)) { \
            ::Loglib::RecordLeave orvelLogLeave_;           \
            ::LogPrint(__VA_ARGS__);                        \
        }                                                   \
    } while (0)

// ORVEL_LOGA(level, "format", ...): one narrow log record from this source line.
#define ORVEL_LOGA(level, ...)                              \
    do {                                                    \
        ::Loglib::LastErrorGuard orvelLogGuard_;            \
        if (::LogTest((level), ORVEL_LOG_FILE, __LINE__)) { \
            ::Loglib::RecordLeave orvelLogLeave_;           \
            ::LogPrintA(__VA_ARGS__);                       \
        }                                                   \
    } while (0)

// The folder the day's log file is written to (ends in a backslash); empty when uninitialised.
const wchar_t* LogFolder();

namespace Loglib {
// Test seam: the folder (ending in a backslash) a logger started from now on writes its daily
// files to, instead of the one of its integrity level; null or empty restores that folder. A
// logger already running keeps its folder until it is released.
void SetFolderOverride(const wchar_t* folder);
}  // namespace Loglib
