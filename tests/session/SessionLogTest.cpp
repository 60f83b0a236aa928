// The monitor's and the dialog's log records: texts, levels and source file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "common/Handle.h"
#include "common/LogShared.h"
#include "common/Loglib.h"
#include "session/SessionMonitor.h"
#include "session/CProxyAuthenDialog.h"

using sessiontest::ScopedTestSeams;
using sessiontest::ScriptedPortal;

namespace {

std::wstring TodayLogFile() {
    SYSTEMTIME now;
    ::GetLocalTime(&now);
    wchar_t name[32];
    swprintf(name, 32, L"%04u-%02u-%02u.txt", now.wYear, now.wMonth, now.wDay);
    return std::wstring(LogFolder()) + name;
}

std::wstring ReadWide(const std::wstring& path) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) {
        return std::wstring();
    }
    DWORD size = ::GetFileSize(file.get(), nullptr);
    std::wstring text(size / sizeof(wchar_t), L'\0');
    DWORD read = 0;
    ::ReadFile(file.get(), &text[0], size, &read, nullptr);
    return text;
}

// Turns this module's records of levels 1 to 3 on, as a log collector would.
void SetModuleLevel(unsigned level) {
    const auto& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    UniqueHandle section(::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, names.section));
    ASSERT_TRUE(section.valid());
    auto* view = static_cast<Loglib::SharedSection*>(
        ::MapViewOfFile(section.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Loglib::SharedSection)));
    ASSERT_NE(view, nullptr);
    view->modules[kLogModuleId].level = level;
    ::UnmapViewOfFile(view);
}

INT_PTR AnswerNo() {
    return 2;
}

// True when a line of log has this level and source file and ends with message.
bool HasRecord(const std::wstring& log, const std::wstring& level, const std::wstring& file,
               const std::wstring& message) {
    const std::wstring head = L"(" + level + L"): " + file + L":";
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find(L"\r\n", start);
        end = end == std::wstring::npos ? log.size() : end + 2;
        const std::wstring line = log.substr(start, end - start);  // with its line end
        start = end;
        if (line.find(head) != std::wstring::npos && line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0) {
            return true;
        }
    }
    return false;
}

TEST(SessionLog, MonitorAndDialogWriteTheirRecords) {
    LogRelease();
    ASSERT_EQ(1, LogInit(kLogModuleId));
    SetModuleLevel(LOG_INFO);
    const std::wstring path = TodayLogFile();
    ::DeleteFileW(path.c_str());
    {
        ScopedTestSeams seams;
        WarningDialogFunction previous = SetWarningDialogFunction(&AnswerNo);
        ScriptedPortal::Instance().Add(L"warning-time", L"ret:1,idle_warning:300,life_warning:600");
        ScriptedPortal::Instance().Add(L"get-timeleft", L"ret:1,idle_left:100,life_left:5000");
        RunSessionExtension(nullptr);
        SetWarningDialogFunction(previous);

        // A dialog opened while a stop is pending closes at its first tick.
        g_bExitThread = 1;
        g_uLifeTime = 5;
        CProxyAuthenDialog dialog;
        EXPECT_EQ(2, dialog.Show());
    }
    const std::wstring log = ReadWide(path);
    LogRelease();
    ::DeleteFileW(path.c_str());

    const wchar_t monitor[] = L"CRozerirOzuzadHelper.cpp";
    const wchar_t dialog[] = L"OrvelInstallProxyAuth.cpp";
    struct Record {
        const wchar_t* level;
        const wchar_t* file;
        const wchar_t* message;
    };
    const Record records[] = {
        {L"INFO", monitor,
         L"GetCommonConfig success, g_uIdleWarningValue:300,g_uLifeWarningValue:600,"
         L"g_uLifeEnlargeValue:0\r\n"},
        {L"INFO", monitor,
         L"RunSessionExtension: IdleLeft:100 vs IdleWarning:300, LifeLeft:5000 vs "
         L"LifeWarning:600.\r\n"},
        {L"INFO", monitor, L"RunSessionExtension: i will popup idle dialog\r\n"},
        {L"INFO", monitor, L"RunSessionExtension: popup idle dialog, user clicked no button:2\r\n"},
        {L"INFO", monitor, L"RunSessionExtension: GetLeftTimeValue failed, exit thread\r\n"},
        {L"INFO", L"SessionProtocol.cpp", L"GetLeftTimeValue: idle_left:100, life_left:5000\r\n"},
        {L"INFO", dialog, L"OnTimer: start, g_uLifeTime is 5, g_uIdleTime:0, g_uTimeLeft:5\r\n"},
        {L"INFO", dialog, L"OnTimer: g_bExitThread is TRUE, exit time and dialog.\r\n"},
    };
    for (const Record& r : records) {
        EXPECT_TRUE(HasRecord(log, r.level, r.file, r.message))
            << testing::PrintToString(std::wstring(r.message));
    }
}

}  // namespace
