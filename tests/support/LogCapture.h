// Reading back what the logger wrote: a private log folder per test, the records other
// processes add to the shared folder, the module level in the shared section, and a scope that
// captures one test's records.
#pragma once

#include <windows.h>

#include <shlobj.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/Handle.h"
#include "common/LogShared.h"
#include "common/Loglib.h"

namespace testsupport {

// The whole UTF-16 text of a file from a byte offset on, empty when it cannot be read.
inline std::wstring ReadWideFile(const std::wstring& path, ULONGLONG offset = 0) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    if (!file) {
        return std::wstring();
    }
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) {
        return std::wstring();
    }
    std::wstring text;
    wchar_t buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        text.append(buffer, read / sizeof(wchar_t));
    }
    return text;
}

inline ULONGLONG FileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// The name of today's daily log file ("YYYY-MM-DD.txt").
inline std::wstring TodayLogName() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    wchar_t name[32];
    swprintf(name, 32, L"%04u-%02u-%02u.txt", now.wYear, now.wMonth, now.wDay);
    return name;
}

// The names of the daily files in a folder (ending in a backslash), oldest first: the names
// sort by date.
inline std::vector<std::wstring> DailyLogNames(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((folder + L"*.txt").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name.size() == 14 && name[4] == L'-' && name[7] == L'-') {
            names.push_back(name);
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

// The logger's machine-wide folder, where other processes (a script host, regsvr32, the DLL
// loaded elsewhere) write their records.
inline std::wstring SharedLogFolder() {
    wchar_t common[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common);
    return std::wstring(common) + L"\\VPN\\Log\\";
}

// What other processes log into the shared folder from now on: today's file from its present
// end, then every later day's file whole (a test that runs across midnight). It never deletes or
// changes a file: other processes' records stay.
class SharedLogTail {
public:
    SharedLogTail() : folder_(SharedLogFolder()), first_(TodayLogName()) {
        offset_ = FileSizeOf(folder_ + first_);
    }
    std::wstring Text() const {
        std::wstring text = ReadWideFile(folder_ + first_, offset_);
        for (const std::wstring& name : DailyLogNames(folder_)) {
            if (name > first_) {
                text += ReadWideFile(folder_ + name);
            }
        }
        return text;
    }

private:
    std::wstring folder_;
    std::wstring first_;
    ULONGLONG offset_ = 0;
};

// A private, empty folder for one test's log files, removed with everything in it when the
// scope ends. The logger of this process writes there while the scope lives (Loglib's folder
// seam); another process can be told to (logwriter --folder).
class PrivateLogFolder {
public:
    PrivateLogFolder() {
        static LONG serial = 0;
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        wchar_t name[64];
        swprintf(name, 64, L"orvel-log-%lu-%ld\\", ::GetCurrentProcessId(),
                 ::InterlockedIncrement(&serial));
        folder_ = std::wstring(temp) + name;
        RemoveFiles();
        ::CreateDirectoryW(folder_.c_str(), nullptr);
        Loglib::SetFolderOverride(folder_.c_str());
    }
    ~PrivateLogFolder() {
        Loglib::SetFolderOverride(nullptr);
        RemoveFiles();
        ::RemoveDirectoryW(folder_.c_str());
    }
    PrivateLogFolder(const PrivateLogFolder&) = delete;
    PrivateLogFolder& operator=(const PrivateLogFolder&) = delete;

    // The folder, ending in a backslash.
    const std::wstring& path() const { return folder_; }

    // The bytes of every file there as they are on disk (to search for a secret in any encoding).
    std::string Bytes() const {
        std::string bytes;
        for (const std::wstring& name : DailyLogNames(folder_)) {
            const std::wstring text = ReadWideFile(folder_ + name);
            bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
        }
        return bytes;
    }
    // Every record written there, day after day.
    std::wstring Text() const {
        std::wstring text;
        for (const std::wstring& name : DailyLogNames(folder_)) {
            text += ReadWideFile(folder_ + name);
        }
        return text;
    }

private:
    void RemoveFiles() const {
        for (const std::wstring& name : DailyLogNames(folder_)) {
            ::DeleteFileW((folder_ + name).c_str());
        }
    }
    std::wstring folder_;
};

// Sets this module's configured level in the shared section, as a log collector would; false
// when the section is not there.
inline bool SetModuleLevel(unsigned level) {
    const auto& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    UniqueHandle section(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, names.section));
    if (!section) {
        return false;
    }
    auto* view = static_cast<Loglib::SharedSection*>(
        ::MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Loglib::SharedSection)));
    if (view == nullptr) {
        return false;
    }
    view->modules[kLogModuleId].level = level;
    ::UnmapViewOfFile(view);
    return true;
}

// Turns logging on at every level for the scope, into a folder of the scope's own, and reads
// back what was written. The logger is released when the scope ends.
class LogCapture {
public:
    LogCapture() {
        ::LogRelease();
        ok_ = ::LogInit(kLogModuleId) == 1 && SetModuleLevel(LOG_INFO);
    }
    ~LogCapture() { ::LogRelease(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when the logger started in the private folder.
    bool ok() const { return ok_ && std::wstring(LogFolder()) == folder_.path(); }

    // Everything written so far, as text and as the bytes on disk.
    std::wstring Text() const { return folder_.Text(); }
    std::string Bytes() const { return folder_.Bytes(); }

    // True when a record of this level ("ERROR", "WARNING", "INFO") from this source file ends
    // with message (line end included).
    bool Has(const std::wstring& level, const std::wstring& file,
             const std::wstring& message) const {
        const std::wstring log = Text();
        const std::wstring head = L"(" + level + L"): " + file + L":";
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find(L"\r\n", start);
            end = end == std::wstring::npos ? log.size() : end + 2;
            const std::wstring line = log.substr(start, end - start);
            start = end;
            if (line.find(head) != std::wstring::npos && line.size() >= message.size() &&
                line.compare(line.size() - message.size(), message.size(), message) == 0) {
                return true;
            }
        }
        return false;
    }

    // True when any record contains the text.
    bool Contains(const std::wstring& text) const {
        return Text().find(text) != std::wstring::npos;
    }
    // How many times the text occurs in the log.
    size_t Count(const std::wstring& text) const {
        const std::wstring log = Text();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::wstring::npos;
             at = log.find(text, at + text.size())) {
            ++count;
        }
        return count;
    }

private:
    PrivateLogFolder folder_;  // set before the logger starts, removed after it is released
    bool ok_ = false;
};

}  // namespace testsupport
