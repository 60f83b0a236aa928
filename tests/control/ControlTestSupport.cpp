/*
 * Implements the control tests' helpers: turning build-time Unix paths into Wine drive paths,
 * running child processes with a time-out, finding system programs of the test's bitness, reading
 * registry keys in a chosen view, and reading what the logger appended to today's log file.
 * DllLoggingOn sets the HKCU Log value to 1 on construction, and its SavedRegistryValues member
 * puts the old value back when it is destroyed.
 */
#include "ControlTestSupport.h"

#include <shlobj.h>

#include <vector>

namespace controltest {

std::wstring HostPath(const char* unixPath) {
    std::wstring path;
    for (const char* p = unixPath; *p; ++p)
        path += static_cast<wchar_t>(*p == '/' ? '\\' : *p);
    if (!path.empty() && path[0] == L'\\')
        path = L"Z:" + path;
    return path;
}

std::wstring DllPath() {
    return HostPath(ORVEL_DLL_PATH);
}

std::wstring ScriptPath(const wchar_t* name) {
    return HostPath(ORVEL_TEST_SCRIPTS) + L"\\" + name;
}

DWORD RunProcess(const std::wstring& commandLine, DWORD timeoutMs) {
    // CreateProcessW may write into its command line, so it gets a writable, zero-terminated copy.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return ~0u;
    }
    // ~0u stays the result when the wait times out; the child is then terminated and its exit code
    // is not read.
    DWORD code = ~0u;
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

bool IsWow64Test() {
    BOOL wow64 = FALSE;
    // A failed IsWow64Process call counts as not WoW64.
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

std::wstring SystemProgram(const wchar_t* name) {
    wchar_t folder[MAX_PATH] = {};
    if (IsWow64Test())
        GetSystemWow64DirectoryW(folder, MAX_PATH);
    else
        GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder) + L"\\" + name;
}

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return std::wstring();
    wchar_t buffer[1024] = {};
    // One character is held back from the buffer size, so the zero-filled buffer ends in a
    // terminator even if the value fills the rest.
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    const LSTATUS status = RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    RegCloseKey(key);
    // A missing key, a missing value, a value of another type or one too long all give an empty
    // string.
    return status == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring();
}

std::wstring TodayLogFile() {
    wchar_t common[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common);
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t name[32];
    // The file is named YYYY-MM-DD.txt from the local date, under VPN\Log in the common
    // application data folder.
    swprintf(name, 32, L"%04u-%02u-%02u.txt", now.wYear, now.wMonth, now.wDay);
    return std::wstring(common) + L"\\VPN\\Log\\" + name;
}

ULONGLONG FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return 0;
    // A missing file counts as size 0, so reading from that offset later takes all of a file
    // created in between.
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::wstring ReadUtf16From(const std::wstring& path, ULONGLONG offset) {
    // Full sharing lets the file be read while the logger still has it open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::wstring();
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    std::wstring text;
    wchar_t buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        // The byte count is divided into characters, so an odd trailing byte is dropped.
        text.append(buffer, read / sizeof(wchar_t));
    }
    CloseHandle(file);
    return text;
}

const wchar_t kLogKey[] = L"Software\\VPN\\SessionManagement";

DllLoggingOn::DllLoggingOn() : saved_(HKEY_CURRENT_USER, kLogKey, {L"Log"}) {
    saved_.SetDword(L"Log", 1);
}

DllLoggingOn::~DllLoggingOn() = default;

}  // namespace controltest
