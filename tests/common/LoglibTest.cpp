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
#include "support/RegistryValues.h"

namespace {

using testsupport::PrivateLogFolder;
using testsupport::SavedRegistryValues;
using testsupport::SetModuleLevel;

const wchar_t* const kLogKey = L"Software\\VPN\\SessionManagement";

std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

// Each test logs into a folder of its own, removed when it ends.
class LoglibTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogRelease();
        ASSERT_EQ(LogInit(kLogModuleId), 1);
        ASSERT_TRUE(SetModuleLevel(LOG_INFO));
        ASSERT_EQ(std::wstring(LogFolder()), folder_.path());
        // What the start itself logged (the system's version) is not the test's.
        start_ = folder_.Text().size();
    }
    void TearDown() override { LogRelease(); }

    // What the test logged.
    std::wstring LogText() const { return folder_.Text().substr(start_); }

    PrivateLogFolder folder_;
    size_t start_ = 0;
};

TEST_F(LoglibTest, LineFormatIsExactAndFileIsUtf16WithoutBom) {
    const unsigned line = __LINE__ + 1;
    ORVEL_LOG(LOG_INFO, L"hello %s %d\n", L"wide", 42);
    std::wstring text = LogText();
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
    std::wstring text = LogText();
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
    std::wstring text = LogText();
    EXPECT_NE(text.find(fits), std::wstring::npos);
    EXPECT_EQ(text.find(L'y'), std::wstring::npos);
    EXPECT_EQ(text.find(L'z'), std::wstring::npos);
}

TEST_F(LoglibTest, ConfiguredLevelFiltersRecords) {
    ASSERT_TRUE(SetModuleLevel(LOG_WARNING));
    EXPECT_EQ(LogTest(LOG_INFO, L"f.cpp", 1), 0);
    ORVEL_LOG(LOG_INFO, L"info-line\n");
    ORVEL_LOG(LOG_WARNING, L"warning-line\n");
    std::wstring text = LogText();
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
    std::wstring text = LogText();
    EXPECT_EQ(text.find(L"held-back"), std::wstring::npos);
    EXPECT_NE(text.find(L"let-through"), std::wstring::npos);
}

// A gate some program made auto-reset works as a lock: each line takes it and gives it back, so
// the next line (and the next program) finds it open again.
TEST_F(LoglibTest, AutoResetGateIsGivenBackAfterEachLine) {
    LogRelease();  // lets go of the gate, so that the test can make it
    const auto& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    UniqueHandle gate(CreateEventW(nullptr, FALSE, TRUE, names.fileGate));
    ASSERT_TRUE(gate.valid());
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
        << "another process holds the gate";
    ASSERT_EQ(LogInit(kLogModuleId), 1);
    ORVEL_LOG(LOG_INFO, L"first-through\n");
    ORVEL_LOG(LOG_INFO, L"second-through\n");
    std::wstring text = LogText();
    EXPECT_NE(text.find(L"first-through"), std::wstring::npos);
    EXPECT_NE(text.find(L"second-through"), std::wstring::npos);
    EXPECT_EQ(WaitForSingleObject(gate.get(), 0), WAIT_OBJECT_0);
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
    EXPECT_NE(LogText().find(L"racing 1"), std::wstring::npos);
}

// Starts one of our tools as its own process and reads what it prints.
class ToolProcess {
public:
    // exe: the tool's path as the build knows it (a Unix path under Wine).
    bool Start(const char* toolPath, const std::string& arguments) {
        std::string exe = toolPath;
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
        // A process that could not be created ran nothing of the test: under Wine its start
        // has been seen to fail once in a while, so it is tried again, the failure shown.
        for (int attempt = 1;; ++attempt) {
            if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &info)) {
                break;
            }
            const DWORD error = GetLastError();
            fprintf(stderr, "starting %s failed (attempt %d): error %lu\n", exe.c_str(), attempt,
                    static_cast<unsigned long>(error));
            if (attempt == 3) {
                return false;
            }
            Sleep(200);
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
    // The exit code once the process has ended (after ReadAll), else ~0u.
    DWORD ExitCode() const {
        DWORD code = ~0u;
        if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(process_.get(), &code)) {
            return ~0u;
        }
        return code;
    }

private:
    UniqueHandle process_;
    UniqueHandle output_;
};

#ifdef LOGWRITER_EXE
// Another process logs into the same day's file at the same moment: every line of both arrives,
// whole (each opens the file without write sharing, so a line of one never splits a line of the
// other).
TEST_F(LoglibTest, TwoProcessesLoggingAtOnceLoseNoLine) {
    constexpr unsigned kLines = 300;
    const std::string prefix = "orvel-logwriter-" + std::to_string(GetCurrentProcessId());
    UniqueHandle ready(CreateEventA(nullptr, TRUE, FALSE, (prefix + "-ready").c_str()));
    UniqueHandle start(CreateEventA(nullptr, TRUE, FALSE, (prefix + "-start").c_str()));
    ASSERT_TRUE(ready.valid() && start.valid());
    // The writer logs into this test's folder too (the path is plain ASCII: the temporary
    // folder of this prefix); the trailing backslash stays off the quoted argument.
    const std::string folder = Narrow(folder_.path().substr(0, folder_.path().size() - 1));
    ToolProcess writer;
    ASSERT_TRUE(writer.Start(LOGWRITER_EXE, "--count " + std::to_string(kLines) +
                                                " --text child --ready-event " + prefix +
                                                "-ready --start-event " + prefix +
                                                "-start --folder \"" + folder + "\""));
    ASSERT_EQ(WaitForSingleObject(ready.get(), 30000), WAIT_OBJECT_0);
    SetEvent(start.get());
    for (unsigned i = 0; i < kLines; ++i) {
        ORVEL_LOG(LOG_INFO, L"parent %u\n", i);
    }
    const std::string output = writer.ReadAll();
    ASSERT_EQ(writer.ExitCode(), 0u) << output;

    const std::string text = Narrow(LogText());
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const std::regex whole(
        R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d P-\d+: T-\d+: RAV UvirurI: \(INFO\): )"
        R"((LoglibTest\.cpp:\d+  <common_tests\.exe> parent|LogWriter\.cpp:\d+  <logwriter\.exe> child) (\d+))");
    std::vector<int> parentSeen(kLines, 0);
    std::vector<int> childSeen(kLines, 0);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find("\r\n", begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        begin = end + 2;
        std::smatch match;
        if (!std::regex_match(line, match, whole)) {
            ADD_FAILURE() << "torn or foreign line: " << line;
            continue;
        }
        const unsigned long number = std::stoul(match[2].str());
        ASSERT_LT(number, kLines) << line;
        const bool fromParent = match[1].str().find("parent") != std::string::npos;
        ++(fromParent ? parentSeen : childSeen)[number];
    }
    std::string wrong;
    for (unsigned i = 0; i < kLines; ++i) {
        if (parentSeen[i] != 1) {
            wrong += " parent " + std::to_string(i) + " x" + std::to_string(parentSeen[i]);
        }
        if (childSeen[i] != 1) {
            wrong += " child " + std::to_string(i) + " x" + std::to_string(childSeen[i]);
        }
    }
    EXPECT_EQ(wrong, "") << "lines not written exactly once";
}
#endif

// Whether the shared section of any integrity level exists. Asking for this process's level
// instead would look up the OS version, which logs, and so start a logger that waits for its
// first line.
bool LogSectionExists() {
    for (DWORD integrity :
         {Loglib::kIntegrityLow, Loglib::kIntegrityMedium, Loglib::kIntegrityHigh}) {
        const auto& names = Loglib::NamesForIntegrity(integrity);
        if (UniqueHandle(OpenFileMappingW(FILE_MAP_READ, FALSE, names.section)).valid()) {
            return true;
        }
    }
    return false;
}

// Sets HKCU ...\SessionManagement "Log" for the scope and puts the value found back afterwards.
class LogValue {
public:
    explicit LogValue(DWORD value) : saved_(HKEY_CURRENT_USER, kLogKey, {L"Log"}) {
        saved_.SetDword(L"Log", value);
    }
    bool ok() const { return saved_.key() != nullptr; }

private:
    SavedRegistryValues saved_;
};

TEST(LoglibStartup, RegistrySwitchTurnsLoggingOnAndOff) {
    LogRelease();
    SavedRegistryValues saved(HKEY_CURRENT_USER, kLogKey, {L"Log"});
    saved.DeleteAll();
    LogStartFromRegistry();
    EXPECT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 0);
    EXPECT_STREQ(LogFolder(), L"");

    saved.SetDword(L"Log", 0);
    LogStartFromRegistry();
    EXPECT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 0);

    // On: the logger starts with the first line, not when the value is read (that happens in
    // the DLL's entry point), in the logger's own folder.
    saved.SetDword(L"Log", 1);
    LogStartFromRegistry();
    EXPECT_FALSE(LogSectionExists());
    EXPECT_STREQ(LogFolder(), L"");
    ASSERT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 1);
    LogLeave();
    EXPECT_NE(std::wstring(LogFolder()).find(L"\\VPN\\Log\\"), std::wstring::npos);
    EXPECT_NE(GetFileAttributesW(LogFolder()), INVALID_FILE_ATTRIBUTES);
    LogRelease();
}

// Threads that log their first lines at the same moment share one start and lose no line.
TEST(LoglibStartup, FirstLinesFromManyThreadsShareOneStart) {
    LogRelease();
    PrivateLogFolder folder;
    LogValue on(1);
    ASSERT_TRUE(on.ok());
    LogStartFromRegistry();
    ASSERT_FALSE(LogSectionExists());

    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&waiting, t] {
            --waiting;
            while (waiting > 0) {
                std::this_thread::yield();
            }
            ORVEL_LOG(LOG_INFO, L"first line of thread %d\n", t);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(LogSectionExists());
    EXPECT_EQ(std::wstring(LogFolder()), folder.path());
    const std::wstring text = folder.Text();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(text.find(L"first line of thread " + std::to_wstring(t) + L"\r\n"),
                  std::wstring::npos)
            << t;
    }
    LogRelease();
    EXPECT_FALSE(LogSectionExists()) << "release takes the section down";
}

// A logger that never logged does no start work, not even when it is released.
TEST(LoglibStartup, ReleaseBeforeTheFirstLineCancelsTheStart) {
    LogRelease();
    LogValue on(1);
    ASSERT_TRUE(on.ok());
    LogStartFromRegistry();
    LogRelease();
    EXPECT_EQ(LogTest(LOG_ERROR, L"f.cpp", 1), 0);
    EXPECT_FALSE(LogSectionExists());
    EXPECT_STREQ(LogFolder(), L"");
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
    ToolProcess collector;
    ASSERT_TRUE(collector.Start(LOGCOLLECTOR_EXE, "--count 1 --idle-ms 5000"));
    ASSERT_TRUE(WaitForCollector());
    const unsigned line = __LINE__ + 1;
    ORVEL_LOG(LOG_WARNING, L"to the collector %d\n", 5);
    std::string out = collector.ReadAll();
    EXPECT_EQ(collector.ExitCode(), 0u) << out;
    EXPECT_NE(out.find("module=1 level=2 pid=" + std::to_string(GetCurrentProcessId())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("file=tests/common/LoglibTest.cpp line=" + std::to_string(line) +
                       " exe=common_tests.exe msg=to the collector 5\\n"),
              std::string::npos)
        << out;
    // The file still gets the line.
    EXPECT_NE(LogText().find(L"to the collector 5"), std::wstring::npos);
}

TEST_F(LoglibTest, CollectorStartedFirstLeavesEveryModuleLogging) {
    // The collector creates the section; the logger then opens it and reads its levels there.
    LogRelease();
    ToolProcess collector;
    ASSERT_TRUE(collector.Start(LOGCOLLECTOR_EXE, "--count 1 --idle-ms 5000"));
    ASSERT_TRUE(WaitForCollector());
    ASSERT_EQ(LogInit(kLogModuleId), 1);
    ORVEL_LOG(LOG_INFO, L"after the collector %d\n", 7);
    std::string out = collector.ReadAll();
    EXPECT_NE(out.find("msg=after the collector 7\\n"), std::string::npos) << out;
    EXPECT_NE(LogText().find(L"RAV UvirurI: (INFO): "), std::wstring::npos);
}
#endif

}  // namespace
