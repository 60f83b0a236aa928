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
        folder_ = std::wstring(temp) + L"orvel-certconfig";
        path_ = folder_ + L"\\sub\\Configure.ini";
        Cleanup();
    }
    void TearDown() override { Cleanup(); }
    void Cleanup() {
        ::DeleteFileW(path_.c_str());
        ::RemoveDirectoryW((folder_ + L"\\sub").c_str());
        ::RemoveDirectoryW(folder_.c_str());
    }
    // The stored text of a key, or "<missing>".
    std::wstring Stored(const wchar_t* key) const {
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
    EXPECT_EQ(L"0", Stored(L"Cert_Path"));
    EXPECT_EQ(L"0", Stored(L"Condition_And"));
    EXPECT_EQ(L"0", Stored(L"No_Selecting"));
    EXPECT_EQ(L"", Stored(L"Filter_Name"));
    EXPECT_EQ(L"", Stored(L"Filter_Provider"));

    // Read back, the zeros are values: both stores, no condition, selecting allowed.
    CertConfiguration loaded;
    loaded.SetPath(path_);
    ASSERT_TRUE(loaded.Load());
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

}  // namespace
