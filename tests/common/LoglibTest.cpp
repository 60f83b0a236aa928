// The logger against the real file system, registry and kernel objects.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Handle.h"
#include "common/LogShared.h"
#include "common/Loglib.h"
#include "support/LogCapture.h"

namespace {

using testsupport::ReadWideFile;
using testsupport::SetModuleLevel;
using testsupport::TodayLogFile;

const wchar_t* const kLogKey = L"Software\\VPN\\SessionManagement";

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

class LoglibTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogRelease();
        ASSERT_EQ(LogInit(kLogModuleId), 1);
        ASSERT_TRUE(SetModuleLevel(LOG_INFO));
        path_ = TodayLogFile();
        DeleteFileW(path_.c_str());
    }
    void TearDown() override { DeleteFileW(path_.c_str()); }

    std::wstring path_;
};

TEST_F(LoglibTest, LineFormatIsExactAndFileIsUtf16WithoutBom) {
    const unsigned line = __LINE__ + 1;
    ORVEL_LOG(LOG_INFO, L"hello %s %d\n", L"wide", 42);
    std::wstring text = ReadWideFile(path_);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text[0], 0xFEFF) << "no byte-order mark";

    wchar_t tail[256];
    swprintf(tail, 256,
             L"P-%u: T-%u: RAV UvirurI: (INFO): LoglibTest.cpp:%u  <common_tests.exe> "
             L"hello wide 42\r\n",
             static_cast<unsigned>(GetCurrentProcessId()),
             static_cast<unsigned>(GetCurrentThreadId()), line);
    std::regex timestamp(R"(^\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d $)");
    ASSERT_GT(text.size(), 22u);
    EXPECT_TRUE(std::regex_match(Narrow(text.substr(0, 22)), timestamp)) << Narrow(text);
    EXPECT_EQ(text.substr(22), tail);
}

TEST_F(LoglibTest, LineFeedsBecomeCrLfAndNarrowMessagesConvert) {
    ORVEL_LOG(LOG_ERROR, L"a\nb\n");
    ORVEL_LOGA(LOG_WARNING, "narrow %s %u", "text", 7u);
    std::wstring text = ReadWideFile(path_);
    EXPECT_NE(text.find(L"(ERROR): "), std::wstring::npos);
    EXPECT_NE(text.find(L"> a\r\nb\r\n"), std::wstring::npos) << Narrow(text);
    // A message without a final line feed leaves the file on the same text line.
    EXPECT_NE(text.find(L"(WARNING): "), std::wstring::npos);
    EXPECT_EQ(text.substr(text.size() - 13), L"narrow text 7");
}

TEST_F(LoglibTest, MessagesOver4095CharactersAreDropped) {
    const std::wstring fits(4095, L'x');
    const std::wstring over(4096, L'y');
    ORVEL_LOG(LOG_INFO, L"%s", fits.c_str());
    ORVEL_LOG(LOG_INFO, L"%s", over.c_str());
    ORVEL_LOGA(LOG_INFO, "%s", std::string(4096, 'z').c_str());
    std::wstring text = ReadWideFile(path_);
    EXPECT_NE(text.find(fits), std::wstring::npos);
    EXPECT_EQ(text.find(L'y'), std::wstring::npos);
    EXPECT_EQ(text.find(L'z'), std::wstring::npos);
}

TEST_F(LoglibTest, ConfiguredLevelFiltersRecords) {
    ASSERT_TRUE(SetModuleLevel(LOG_WARNING));
    EXPECT_EQ(LogTest(LOG_INFO, L"f.cpp", 1), 0);
    ORVEL_LOG(LOG_INFO, L"info-line\n");
    ORVEL_LOG(LOG_WARNING, L"warning-line\n");
    std::wstring text = ReadWideFile(path_);
    EXPECT_EQ(text.find(L"info-line"), std::wstring::npos);
    EXPECT_NE(text.find(L"warning-line"), std::wstring::npos);
}

TEST_F(LoglibTest, CallSiteKeepsTheLastError) {
    SetLastError(1234);
    ORVEL_LOG(LOG_INFO, L"x\n");
    EXPECT_EQ(GetLastError(), 1234u);
    SetLastError(4321);
    ORVEL_LOG(LOG_INFO, L"%s", std::wstring(5000, L'q').c_str());
    EXPECT_EQ(GetLastError(), 4321u);
}

TEST_F(LoglibTest, ClosedGateHoldsTheLineBack) {
    const auto& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    UniqueHandle gate(CreateEventW(nullptr, TRUE, TRUE, names.fileGate));
    ASSERT_TRUE(gate.valid());
    ResetEvent(gate.get());
    ORVEL_LOG(LOG_INFO, L"held-back\n");
    SetEvent(gate.get());
    ORVEL_LOG(LOG_INFO, L"let-through\n");
    std::wstring text = ReadWideFile(path_);
    EXPECT_EQ(text.find(L"held-back"), std::wstring::npos);
    EXPECT_NE(text.find(L"let-through"), std::wstring::npos);
}

TEST_F(LoglibTest, ReleaseWhileAnotherThreadLogsIsSafe) {
    std::atomic<bool> stop{false};
    auto write = [&] {
        while (!stop) {
            ORVEL_LOG(LOG_INFO, L"racing %d\n", 1);
        }
    };
    std::thread first(write);
    std::thread second(write);
    for (int i = 0; i < 1000; ++i) {
        LogRelease();
        ASSERT_EQ(LogInit(kLogModuleId), 1);
    }
    stop = true;
    first.join();
    second.join();
    EXPECT_NE(ReadWideFile(path_).find(L"racing 1"), std::wstring::npos);
}

TEST(LoglibStartup, RegistrySwitchTurnsLoggingOnAndOff) {
    LogRelease();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kLogKey, L"Log");
    LogStartFromRegistry();
    EXPECT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 0);
    EXPECT_STREQ(LogFolder(), L"");

    const DWORD zero = 0;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kLogKey, L"Log", REG_DWORD, &zero, sizeof(zero)),
              ERROR_SUCCESS);
    LogStartFromRegistry();
    EXPECT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 0);

    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kLogKey, L"Log", REG_DWORD, &one, sizeof(one)),
              ERROR_SUCCESS);
    LogStartFromRegistry();
    ASSERT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 1);
    LogLeave();
    EXPECT_NE(std::wstring(LogFolder()).find(L"\\VPN\\Log\\"), std::wstring::npos);
    EXPECT_NE(GetFileAttributesW(LogFolder()), INVALID_FILE_ATTRIBUTES);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kLogKey, L"Log");
    LogRelease();
}

TEST(LoglibStartup, NoSectionWithoutLogging) {
    LogRelease();
    const auto& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    UniqueHandle section(OpenFileMappingW(FILE_MAP_READ, FALSE, names.section));
    EXPECT_FALSE(section.valid());
    EXPECT_EQ(LogInit(0), 0);
    EXPECT_EQ(LogInit(19), 0);
    EXPECT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 0);
}

#ifdef LOGCOLLECTOR_EXE
// Starts the collector tool as its own process and reads what it prints.
class CollectorProcess {
public:
    bool Start(const std::string& arguments) {
        std::string exe = LOGCOLLECTOR_EXE;
        if (!exe.empty() && exe[0] == '/') {
            exe = "Z:" + exe;
        }
        for (char& c : exe) {
            if (c == '/') {
                c = '\\';
            }
        }
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
            return false;
        }
        output_.reset(readEnd);
        UniqueHandle childOut(writeEnd);
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        std::string command = "\"" + exe + "\" " + arguments;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &info)) {
            return false;
        }
        process_.reset(info.hProcess);
        CloseHandle(info.hThread);
        return true;
    }
    // Reads until the process ends (bounded by its own --idle-ms).
    std::string ReadAll() {
        std::string out;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(output_.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            out.append(buffer, read);
        }
        WaitForSingleObject(process_.get(), 10000);
        return out;
    }

private:
    UniqueHandle process_;
    UniqueHandle output_;
};

bool WaitForCollector() {
    for (int i = 0; i < 100; ++i) {
        UniqueHandle running(OpenEventW(SYNCHRONIZE, FALSE, Loglib::kCollectorRunningEvent));
        if (running.valid()) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

TEST_F(LoglibTest, CollectorReceivesTheRecord) {
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("--count 1 --idle-ms 5000"));
    WaitForCollector();
    const unsigned line = __LINE__ + 1;
    ORVEL_LOG(LOG_WARNING, L"to the collector %d\n", 5);
    std::string out = collector.ReadAll();
    EXPECT_NE(out.find("module=1 level=2 pid=" + std::to_string(GetCurrentProcessId())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("file=tests/common/LoglibTest.cpp line=" + std::to_string(line) +
                       " exe=common_tests.exe msg=to the collector 5\\n"),
              std::string::npos)
        << out;
    // The file still gets the line.
    EXPECT_NE(ReadWideFile(path_).find(L"to the collector 5"), std::wstring::npos);
}

TEST_F(LoglibTest, CollectorStartedFirstLeavesEveryModuleLogging) {
    // The collector creates the section; the logger then opens it and reads its levels there.
    LogRelease();
    CollectorProcess collector;
    ASSERT_TRUE(collector.Start("--count 1 --idle-ms 5000"));
    ASSERT_TRUE(WaitForCollector());
    ASSERT_EQ(LogInit(kLogModuleId), 1);
    ORVEL_LOG(LOG_INFO, L"after the collector %d\n", 7);
    std::string out = collector.ReadAll();
    EXPECT_NE(out.find("msg=after the collector 7\\n"), std::string::npos) << out;
    EXPECT_NE(ReadWideFile(path_).find(L"RAV UvirurI: (INFO): "), std::wstring::npos);
}
#endif

}  // namespace
