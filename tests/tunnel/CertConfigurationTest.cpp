// Configure.ini: what Save writes for absent values, what Load reads back, and the default path.
#include <gtest/gtest.h>

#include <string>

#include "common/Utility.h"
#include "tunnel/CertConfiguration.h"

namespace {

class CertConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        ::GetTempPathW(MAX_PATH, temp);
        // The ini file sits two folders down in the temp directory, and neither folder exists at
        // the start, so Save must create both.
        folder_ = std::wstring(temp) + L"orvel-certconfig";
        path_ = folder_ + L"\\sub\\Configure.ini";
        // Cleanup also runs before each test, so a file left by an aborted run cannot leak into
        // the next.
        Cleanup();
    }
    void TearDown() override { Cleanup(); }
    // The file goes first, then sub, then the outer folder, since RemoveDirectoryW removes only
    // empty folders.
    void Cleanup() {
        ::DeleteFileW(path_.c_str());
        ::RemoveDirectoryW((folder_ + L"\\sub").c_str());
        ::RemoveDirectoryW(folder_.c_str());
    }
    // The stored text of a key, or "<missing>".
    std::wstring Stored(const wchar_t* key) const {
        // Reads from the Global_Configuration section of path_; the 256-character buffer cuts
        // longer values, and a key absent from the file yields "<missing>".
        wchar_t value[256] = {};
        ::GetPrivateProfileStringW(L"Global_Configuration", key, L"<missing>", value, 256,
                                   path_.c_str());
        return value;
    }

    std::wstring folder_;
    std::wstring path_;
};

TEST_F(CertConfigurationTest, DefaultPathIsInTheAllUsersFolder) {
    CertConfiguration config;
    EXPECT_EQ(GetAllUsersAppDataDir() + L"\\VPN\\Configure.ini", config.GetPath());
}

TEST_F(CertConfigurationTest, MissingFileLeavesEverythingAbsent) {
    CertConfiguration config;
    config.SetPath(path_);
    // A missing file is not an error: Load succeeds and only the defaults remain.
    EXPECT_TRUE(config.Load());
    EXPECT_FALSE(config.certPathPresent || config.conditionAndPresent ||
                 config.noSelectingPresent || config.filterNamePresent ||
                 config.filterProviderPresent);
    EXPECT_EQ(CERT_PATH_CURRENT_USER, config.certPath);
}

TEST_F(CertConfigurationTest, SaveWithNothingPresentWritesZerosAndEmptyFilters) {
    CertConfiguration config;
    config.SetPath(path_);
    ASSERT_TRUE(config.Save());  // the folder does not exist yet
    // Absent numeric values are written as "0" and absent filters as empty strings, so every key
    // exists afterward.
    EXPECT_EQ(L"0", Stored(L"Cert_Path"));
    EXPECT_EQ(L"0", Stored(L"Condition_And"));
    EXPECT_EQ(L"0", Stored(L"No_Selecting"));
    EXPECT_EQ(L"", Stored(L"Filter_Name"));
    EXPECT_EQ(L"", Stored(L"Filter_Provider"));

    // Read back, the zeros are values: both stores, no condition, selecting allowed.
    CertConfiguration loaded;
    loaded.SetPath(path_);
    ASSERT_TRUE(loaded.Load());
    // The "0" written for an absent Cert_Path reads back as a present CERT_PATH_BOTH, while an
    // empty filter string reads back as absent.
    EXPECT_TRUE(loaded.certPathPresent);
    EXPECT_EQ(CERT_PATH_BOTH, loaded.certPath);
    EXPECT_TRUE(loaded.conditionAndPresent);
    EXPECT_FALSE(loaded.conditionAnd);
    EXPECT_TRUE(loaded.noSelectingPresent);
    EXPECT_FALSE(loaded.noSelecting);
    EXPECT_FALSE(loaded.filterNamePresent);
    EXPECT_FALSE(loaded.filterProviderPresent);
}

TEST_F(CertConfigurationTest, ValuesSurviveSaveAndLoad) {
    CertConfiguration config;
    config.SetPath(path_);
    config.certPath = CERT_PATH_LOCAL_MACHINE;
    config.conditionAnd = true;
    config.noSelecting = true;
    config.filterName = L"alice;BOB";
    config.filterProvider = L"Corp CA";
    // Save writes a field's value only when its present flag is set (the test above shows absent
    // fields written as zeros), so all five flags are raised.
    config.certPathPresent = config.conditionAndPresent = config.noSelectingPresent = true;
    config.filterNamePresent = config.filterProviderPresent = true;
    ASSERT_TRUE(config.Save());

    CertConfiguration loaded;
    loaded.SetPath(path_);
    ASSERT_TRUE(loaded.Load());
    EXPECT_EQ(CERT_PATH_LOCAL_MACHINE, loaded.certPath);
    EXPECT_TRUE(loaded.conditionAnd && loaded.noSelecting);
    EXPECT_EQ(L"alice;BOB", loaded.filterName);
    EXPECT_EQ(L"Corp CA", loaded.filterProvider);
    EXPECT_TRUE(loaded.certPathPresent && loaded.filterNamePresent && loaded.filterProviderPresent);
}

// Writes text as the whole file (the folder made first) and returns its last-write time.
FILETIME WriteWholeFile(const std::wstring& folder, const std::wstring& path,
                        const std::string& text, const FILETIME* keepTime = nullptr) {
    ::CreateDirectoryW(folder.c_str(), nullptr);
    ::CreateDirectoryW((folder + L"\\sub").c_str(), nullptr);
    // A zeroed time is returned if the file cannot be created.
    FILETIME written = {};
    // CREATE_ALWAYS truncates an existing file, and a share mode of 0 keeps other opens out while
    // it is written.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, file);
    if (file == INVALID_HANDLE_VALUE) {
        return written;
    }
    DWORD done = 0;
    EXPECT_TRUE(::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
    // Setting the last-write time after writing gives the edit the earlier stamp.
    if (keepTime != nullptr) {
        EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, keepTime));
    }
    ::GetFileTime(file, nullptr, nullptr, &written);
    ::CloseHandle(file);
    return written;
}

// Users edit the file by hand with nothing to notify us: every load sees the last edit, also one
// that keeps the file's size and last-write time (an edit within the time stamps' resolution, or
// a copy of an older file).
TEST_F(CertConfigurationTest, EveryLoadSeesTheLastEditEvenWithTheSameSizeAndTime) {
    // Each edit has the same length as this first text (a one-digit Cert_Path, a five-letter
    // name), so the size never changes.
    const FILETIME first = WriteWholeFile(
        folder_, path_, "[Global_Configuration]\r\nCert_Path=1\r\nFilter_Name=alice\r\n");
    const struct {
        std::string text;
        uint16_t certPath;
        const wchar_t* filterName;
    } edits[] = {
        {"[Global_Configuration]\r\nCert_Path=1\r\nFilter_Name=alice\r\n", 1, L"alice"},
        {"[Global_Configuration]\r\nCert_Path=2\r\nFilter_Name=alice\r\n", 2, L"alice"},
        {"[Global_Configuration]\r\nCert_Path=2\r\nFilter_Name=bobby\r\n", 2, L"bobby"},
        {"[Global_Configuration]\r\nCert_Path=0\r\nFilter_Name=bobby\r\n", 0, L"bobby"},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.text);
        // Each edit is written with the first write's time restored, and the next line checks that
        // the stamp held.
        const FILETIME now = WriteWholeFile(folder_, path_, edit.text, &first);
        EXPECT_EQ(0, ::CompareFileTime(&first, &now));
        // A second fresh Load of the same file must also see the edit.
        for (int load = 0; load < 2; ++load) {
            CertConfiguration config;
            config.SetPath(path_);
            ASSERT_TRUE(config.Load());
            EXPECT_TRUE(config.certPathPresent);
            EXPECT_EQ(edit.certPath, config.certPath);
            EXPECT_EQ(edit.filterName, config.filterName);
            // Keys absent from the hand-written text stay absent.
            EXPECT_FALSE(config.conditionAndPresent || config.noSelectingPresent ||
                         config.filterProviderPresent);
        }
    }
}

}  // namespace
