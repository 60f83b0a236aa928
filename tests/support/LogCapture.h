// Reading back what the logger wrote: the day's log file, the module level in the shared
// section, and a scope that captures one test's records.
#pragma once

#include <windows.h>

#include <string>

#include "common/Handle.h"
#include "common/LogShared.h"
#include "common/Loglib.h"

namespace testsupport {

// The day's log file in the logger's folder.
inline std::wstring TodayLogFile() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    wchar_t name[32];
    swprintf(name, 32, L"%04u-%02u-%02u.txt", now.wYear, now.wMonth, now.wDay);
    return std::wstring(LogFolder()) + name;
}

// The whole UTF-16 text of a file, empty when it cannot be read.
inline std::wstring ReadWideFile(const std::wstring& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    if (!file) {
        return std::wstring();
    }
    DWORD size = ::GetFileSize(file.get(), nullptr);
    std::wstring text(size / sizeof(wchar_t), L'\0');
    DWORD read = 0;
    ::ReadFile(file.get(), &text[0], size, &read, nullptr);
    return text;
}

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

// Turns logging on at every level for the scope and reads back what was written.
class LogCapture {
public:
    LogCapture() {
        ::LogRelease();
        ok_ = ::LogInit(kLogModuleId) == 1;
        SetModuleLevel(LOG_INFO);
        path_ = TodayLogFile();
        ::DeleteFileW(path_.c_str());
    }
    ~LogCapture() {
        ::LogRelease();
        ::DeleteFileW(path_.c_str());
    }
    bool ok() const { return ok_; }

    // Everything written so far.
    std::wstring Text() const { return ReadWideFile(path_); }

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
    bool ok_ = false;
    std::wstring path_;
};

}  // namespace testsupport
