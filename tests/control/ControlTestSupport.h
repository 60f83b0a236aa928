// Helpers shared by the control tests: Wine paths, child processes, registry and log reads.
#pragma once

#include <windows.h>

#include <string>

#include "support/RegistryValues.h"

namespace controltest {

// Wide form of a narrow literal path from the build (a Unix path under Wine becomes Z:\...).
std::wstring HostPath(const char* unixPath);
// The built DLL and the folder of the test scripts.
std::wstring DllPath();
std::wstring ScriptPath(const wchar_t* name);

// Runs commandLine, waits up to timeoutMs, returns its exit code (or ~0u on failure/time-out).
DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);
// Full path of a system program of the test's own bitness (for example regsvr32.exe): from
// system32 in a 64-bit test, from syswow64 in a 32-bit test on a 64-bit system, named by the
// folder that really holds it rather than through file-system redirection.
std::wstring SystemProgram(const wchar_t* name);
// True when this test is a 32-bit process on a 64-bit system (WoW64).
bool IsWow64Test();

// Registry reads; view is 0 (the process's own view), KEY_WOW64_32KEY or KEY_WOW64_64KEY.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view = 0);
// The string value name (nullptr: the default value) of key path; empty when absent.
std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name = nullptr,
                        REGSAM view = 0);

// The logger's file of today, and the text appended to it after a given byte offset.
std::wstring TodayLogFile();
ULONGLONG FileSize(const std::wstring& path);
std::wstring ReadUtf16From(const std::wstring& path, ULONGLONG offset);

// Turns logging on for processes that load the DLL while it lives (HKCU
// ...\SessionManagement "Log" = 1), and puts the previous value back afterwards.
class DllLoggingOn {
public:
    DllLoggingOn();
    ~DllLoggingOn();
    DllLoggingOn(const DllLoggingOn&) = delete;
    DllLoggingOn& operator=(const DllLoggingOn&) = delete;

private:
    testsupport::SavedRegistryValues saved_;
};

}  // namespace controltest
