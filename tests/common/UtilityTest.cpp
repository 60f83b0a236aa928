/*
 * Tests the shared utility functions: conversions between narrow and wide text in a given code
 * page, space trimming, case-insensitive search, low-security attributes, the user's temporary and
 * configuration folders, machine folders and architecture, registry flag readers, and file removal
 * that falls back to renaming. Tests that touch the registry save and restore values through
 * SavedRegistryValues. File tests work in a fresh folder under the temporary folder. AsLocalSystem
 * swaps the LocalSystem check through SetLocalSystemCheck while it lives. The last test captures
 * the log to match exact lines written by RemoveFile, INIFile and a flag reader.
 */
#include "support/LogCapture.h"
#include "common/Utility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/OSVersion.h"
#include "support/RegistryValues.h"

namespace {

// Each case pairs input bytes and a code page with the wide text they must become; in code page
// 936 each ideograph takes two bytes, so four bytes give two characters.
TEST(Conversion, MultiByteToWide) {
    const struct {
        const char* name;
        std::string bytes;
        UINT codePage;
        std::wstring expected;
    } cases[] = {
        {"ascii", "Proxy=1", CP_ACP, L"Proxy=1"},
        {"gbk ideographs", "\xD6\xD0\xCE\xC4", 936, L"\u4E2D\u6587"},
        {"utf-8", "caf\xC3\xA9", CP_UTF8, L"caf\u00E9"},
        {"embedded nul", std::string("a\0b", 3), CP_ACP, std::wstring(L"a\0b", 3)},
    };
    for (const auto& c : cases) {
        // The input is followed by bytes that must not be read: only byteCount counts.
        const std::string padded = c.bytes + "XYZ";
        wchar_t* wide = nullptr;
        // The pointer form allocates the result (freed below with delete[]), returns the character
        // count without the terminator and ends the buffer with a zero.
        const int count = MultiByteToWideString(padded.data(), static_cast<int>(c.bytes.size()),
                                                c.codePage, &wide);
        ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
        ASSERT_NE(wide, nullptr);
        EXPECT_EQ(std::wstring(wide, count), c.expected) << c.name;
        // The terminating zero sits just past count characters, even when the text itself holds an
        // embedded zero.
        EXPECT_EQ(wide[count], L'\0') << c.name;
        delete[] wide;
        // The std::string overload must give the same text, embedded zero included.
        EXPECT_EQ(MultiByteToWideString(c.bytes, c.codePage), c.expected) << c.name;
    }
}

TEST(Conversion, WideToMultiByteRoundTrip) {
    const std::wstring text = L"\u4E2D\u6587 k=v";
    char* narrow = nullptr;
    const int count =
        WideToMultiByteString(text.c_str(), static_cast<int>(text.size()), 936, &narrow);
    // Two ideographs take two bytes each in code page 936, and " k=v" adds four: 2 * 2 + 4 = 8.
    ASSERT_EQ(count, 8);
    EXPECT_EQ(std::string(narrow, count), "\xD6\xD0\xCE\xC4 k=v");
    EXPECT_EQ(narrow[count], '\0');
    delete[] narrow;
    // A UTF-8 round trip through the string overloads must restore the text exactly.
    EXPECT_EQ(MultiByteToWideString(WideToMultiByteString(text, CP_UTF8), CP_UTF8), text);
}

TEST(Conversion, BadInputGivesMinusOneAndNoBuffer) {
    // Non-null values that a failing call must overwrite with nullptr.
    wchar_t* wide = reinterpret_cast<wchar_t*>(1);
    char* narrow = reinterpret_cast<char*>(1);
    // A null input, a zero length, an unknown code page and a null output pointer each give -1.
    EXPECT_EQ(MultiByteToWideString(nullptr, 4, CP_ACP, &wide), -1);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(MultiByteToWideString("abc", 0, CP_ACP, &wide), -1);
    EXPECT_EQ(MultiByteToWideString("abc", 3, 12345, &wide), -1);  // no such code page
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(MultiByteToWideString("abc", 3, CP_ACP, nullptr), -1);
    EXPECT_EQ(WideToMultiByteString(nullptr, 4, CP_ACP, &narrow), -1);
    EXPECT_EQ(narrow, nullptr);
    EXPECT_EQ(WideToMultiByteString(L"abc", 0, CP_ACP, &narrow), -1);
    EXPECT_EQ(WideToMultiByteString(L"abc", 3, 12345, &narrow), -1);
    EXPECT_EQ(narrow, nullptr);
    // For the string overloads empty input is no error: it gives an empty result.
    EXPECT_EQ(MultiByteToWideString(std::string(), CP_ACP), L"");
    EXPECT_EQ(WideToMultiByteString(std::wstring(), CP_ACP), "");
}

// Only the space character is trimmed, so a tab at either end stays, as "\ta\t " becomes "\ta\t".
TEST(TrimSpaces, OnlySpacesAtBothEnds) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"  a b  ", L"a b"}, {L"abc", L"abc"},      {L"   ", L""},
        {L"", L""},           {L"\ta\t ", L"\ta\t"}, {L" x", L"x"},
    };
    for (const auto& c : cases) {
        // A zeroed 16-character buffer holds every case with its terminator.
        wchar_t buffer[16] = {};
        wcscpy_s(buffer, 16, c.in);
        TrimSpaces(buffer);
        EXPECT_STREQ(buffer, c.out) << c.in;
        std::wstring text = c.in;
        TrimSpaces(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
    // A null pointer must be accepted without a crash.
    TrimSpaces(static_cast<wchar_t*>(nullptr));
}

TEST(ContainsNoCase, FindsThePartWhateverTheCase) {
    const struct {
        const char* text;
        const char* part;
        bool found;
    } kNarrow[] = {
        {"Proxy-Authenticate: NTLM", "ntlm", true},
        {"RIZUZEZADUDO=1", "RIZuzezadudo", true},
        {"abc", "", true},
        {"", "a", false},
        {"ab", "abc", false},
        {"\xC4rzte", "\xE4rzte", false},  // only ASCII letters fold in narrow text
    };
    // An empty part counts as found in any text, while a part longer than the text does not.
    for (const auto& c : kNarrow) {
        EXPECT_EQ(c.found, ContainsNoCase(std::string(c.text), std::string(c.part)))
            << c.text << " / " << c.part;
    }
    const struct {
        const wchar_t* text;
        const wchar_t* part;
        bool found;
    } kWide[] = {
        {L"C:\\Users\\u\\AppData\\LocalLow", L"low", true},
        {L"ret:1", L"RET", true},
        {L"\x00C4RZTE GmbH", L"\x00E4rzte", true},  // the system's case mapping
        {L"Alice", L"bob", false},
        {L"", L"", true},
    };
    // The wide form matches non-ASCII letters across case, as Ä against ä, and an empty part is
    // found even in empty text.
    for (const auto& c : kWide) {
        EXPECT_EQ(c.found, ContainsNoCase(std::wstring(c.text), std::wstring(c.part)));
    }
}

// The attributes must point at the given descriptor and be inheritable, and the descriptor must
// carry a present, non-defaulted null DACL; a null attributes pointer fails.
TEST(Security, LowSecurityAttributesHaveNullDacl) {
    SECURITY_ATTRIBUTES attributes = {};
    SECURITY_DESCRIPTOR descriptor = {};
    ASSERT_TRUE(GetLowSecurityAttributes(&attributes, &descriptor));
    EXPECT_EQ(attributes.nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_TRUE(attributes.bInheritHandle);
    EXPECT_EQ(attributes.lpSecurityDescriptor, &descriptor);
    BOOL present = FALSE;
    BOOL defaulted = TRUE;
    // A value that GetSecurityDescriptorDacl must overwrite with nullptr.
    PACL dacl = reinterpret_cast<PACL>(1);
    ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    EXPECT_EQ(dacl, nullptr);
    EXPECT_FALSE(defaulted);
    EXPECT_FALSE(GetLowSecurityAttributes(nullptr, &descriptor));
}

// Makes the process look like LocalSystem for the lifetime of the object.
class AsLocalSystem {
public:
    AsLocalSystem() {
        // SetLocalSystemCheck replaces the check used by IsUserLocalSystem; the destructor passes
        // nullptr, and the test below shows that this brings the real check back.
        SetLocalSystemCheck([] { return true; });
    }
    ~AsLocalSystem() { SetLocalSystemCheck(nullptr); }
};

// The process's temporary folder as GetTempPathW reports it, trailing backslash included.
std::wstring TempPath() {
    wchar_t buffer[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, buffer);
    return buffer;
}

TEST(UserFolders, LocalSystemSeamAndTempDir) {
    EXPECT_FALSE(IsUserLocalSystem());  // a test process never runs as LocalSystem
    // Outside LocalSystem the user's temporary folder is this process's own.
    EXPECT_EQ(GetCurrentUserTempDir(), TempPath());
    {
        AsLocalSystem localSystem;
        EXPECT_TRUE(IsUserLocalSystem());
        // The console user's folder, reached through its token and impersonation.
        const std::wstring dir = GetCurrentUserTempDir();
        // The folder must exist and end in exactly one backslash, with no doubled separators
        // anywhere in it.
        ASSERT_FALSE(dir.empty());
        EXPECT_EQ(dir.back(), L'\\');
        EXPECT_EQ(dir.find(L"\\\\"), std::wstring::npos);
        EXPECT_NE(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
        // Impersonation has been reverted.
        HANDLE token = nullptr;
        // With no thread token left, OpenThreadToken fails with ERROR_NO_TOKEN, so the thread runs
        // on the process token again.
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    }
    EXPECT_FALSE(IsUserLocalSystem());
}

TEST(UserFolders, ProxyConfDirLowRule) {
    const struct {
        const wchar_t* temp;
        int os;
        int kind;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\T\\", 6, kProxyConfDirProxy, L"C:\\T\\Low\\ViDezazaDozuvira"},
        {L"C:\\T\\", 4, kProxyConfDirSessionExtension, L"C:\\T\\Low\\SessionExtension"},
        {L"C:\\T\\", 8, 0, L"C:\\T\\Low\\VPN"},
        {L"C:\\T\\", 2, kProxyConfDirProxy, L"C:\\T\\ViDezazaDozuvira"},
        {L"C:\\T\\", 3, 2, L"C:\\T\\VPN"},
        {L"C:\\T\\Low\\", 6, kProxyConfDirProxy, L"C:\\T\\Low\\ViDezazaDozuvira"},
        {L"C:\\AppData\\LocalLow\\", 6, 3, L"C:\\AppData\\LocalLow\\SessionExtension"},
        {L"C:\\x\\tEMP_lOw\\", 7, 3, L"C:\\x\\tEMP_lOw\\SessionExtension"},
        // Only the last element counts.
        {L"C:\\Low\\Temp\\", 6, 1, L"C:\\Low\\Temp\\Low\\ViDezazaDozuvira"},
        // No interactive session: relative folder names.
        {L"", 6, 1, L"Low\\ViDezazaDozuvira"},
        {L"", 2, 3, L"SessionExtension"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildProxyConfDir(c.temp, c.os, c.kind), c.expected)
            << c.temp << " os " << c.os << " kind " << c.kind;
    }
    // The live function must equal the rule applied to this process's temporary folder and OS
    // code.
    EXPECT_EQ(GetCurrentUserProxyConfDir(kProxyConfDirProxy),
              BuildProxyConfDir(TempPath(), GetOSVersionCode(), kProxyConfDirProxy));
}

TEST(SystemInfo, FoldersAndArchitecture) {
    const std::wstring common = GetAllUsersAppDataDir();
    ASSERT_FALSE(common.empty());
    // The all-users application data folder must exist as a directory.
    EXPECT_NE(GetFileAttributesW(common.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // The native processor counts, not this program's view of it: the 32-bit build of this test
    // runs under WoW64, where GetSystemInfo reports an x86 processor.
    EXPECT_TRUE(Is64BitSystem());
    // The process's own view: AMD64 for a 64-bit build and x86 for a 32-bit one, whatever the
    // native processor is.
    SYSTEM_INFO own = {};
    GetSystemInfo(&own);
    EXPECT_EQ(own.wProcessorArchitecture,
              sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL);
}

// The folder is kept between requests, but a change of the machine's setting is seen by the
// next call, and putting the setting back is seen too.
TEST(SystemInfo, CommonAppDataFolderFollowsItsSetting) {
    const std::wstring original = GetAllUsersAppDataDir();
    ASSERT_FALSE(original.empty());
    const std::wstring moved =
        TempPath() + L"orvel_common_" + std::to_wstring(GetCurrentProcessId());
    // Removes the created folder however the test ends; it holds a reference to moved, which is
    // declared first and so is still alive when this object is destroyed.
    struct FolderRemover {
        const std::wstring& path;
        ~FolderRemover() { RemoveDirectoryW(path.c_str()); }
    } removeMoved{moved};
    ASSERT_TRUE(CreateDirectoryW(moved.c_str(), nullptr));
    {
        const wchar_t* const explorer = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
        // Both values are saved and put back when this scope closes; only the one under User Shell
        // Folders is changed.
        testsupport::SavedRegistryValues shellFolders(
            HKEY_LOCAL_MACHINE, (std::wstring(explorer) + L"Shell Folders").c_str(),
            {L"Common AppData"});
        testsupport::SavedRegistryValues userShellFolders(
            HKEY_LOCAL_MACHINE, (std::wstring(explorer) + L"User Shell Folders").c_str(),
            {L"Common AppData"});
        userShellFolders.SetText(L"Common AppData", moved);
        // The next call sees the new setting, although the folder is kept between requests.
        EXPECT_EQ(moved, GetAllUsersAppDataDir());
    }
    // Once the scope has restored the values, the original folder is reported again.
    EXPECT_EQ(original, GetAllUsersAppDataDir());
}

constexpr const wchar_t* kInstallManager = L"SOFTWARE\\VPN\\Install Manager";
constexpr const wchar_t* kVpn2 = L"SOFTWARE\\VPN\\VPN2";

// Creates the key if needed and writes one value; ASSERT_EQ returns from this void helper, so a
// failed create skips the write and the close.
void SetValue(HKEY root, const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
              DWORD size) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(handle);
}

// Starts each test without the values and puts back what was there (values and keys) when it
// ends.
class RegistryValues : public ::testing::Test {
protected:
    // Deleting the saved values gives each test a start where all three readers return 0.
    void SetUp() override {
        installManager_.DeleteAll();
        vpn2_.DeleteAll();
    }
    static void SetDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value) {
        SetValue(root, key, name, REG_DWORD, &value, sizeof(value));
    }
    static void SetString(HKEY root, const wchar_t* key, const wchar_t* name,
                          const wchar_t* value) {
        // The size is in bytes and counts the terminating zero.
        SetValue(root, key, name, REG_SZ, value,
                 static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
    }

private:
    // Members are built before SetUp runs, so they capture the values that DeleteAll then removes.
    testsupport::SavedRegistryValues installManager_{
        HKEY_LOCAL_MACHINE, kInstallManager, {L"sslproto"}};
    testsupport::SavedRegistryValues vpn2_{
        HKEY_CURRENT_USER, kVpn2, {L"NBCommandLineFlag", L"MachineCertFlag"}};
};

// In these cases the SSL setting keeps 0 to 16 and reads 17 and above as 0, the command-line flag
// returns any stored value, and the certificate flag keeps 0, 1 and 2 and reads 3 and above as 0.
TEST_F(RegistryValues, FlagReaders) {
    EXPECT_EQ(GetSSLProtocolSetting(), 0u);
    EXPECT_EQ(GetNimbrelCommandLineFlag(), 0u);
    EXPECT_EQ(GetLocalMachineCertPathFlag(), 0u);

    const struct {
        DWORD stored;
        DWORD ssl;
        DWORD nimbrel;
        DWORD cert;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 1, 1, 1},
        {2, 2, 2, 2},
        {3, 3, 3, 0},
        {16, 16, 16, 0},
        {17, 0, 17, 0},
        {0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kInstallManager, L"sslproto", c.stored);
        SetDword(HKEY_CURRENT_USER, kVpn2, L"NBCommandLineFlag", c.stored);
        SetDword(HKEY_CURRENT_USER, kVpn2, L"MachineCertFlag", c.stored);
        EXPECT_EQ(GetSSLProtocolSetting(), c.ssl) << c.stored;
        EXPECT_EQ(GetNimbrelCommandLineFlag(), c.nimbrel) << c.stored;
        EXPECT_EQ(GetLocalMachineCertPathFlag(), c.cert) << c.stored;
    }

    // A value of another type is not a flag.
    SetString(HKEY_LOCAL_MACHINE, kInstallManager, L"sslproto", L"2");
    SetString(HKEY_CURRENT_USER, kVpn2, L"MachineCertFlag", L"1");
    // A REG_SZ holding a digit is not read as its number.
    EXPECT_EQ(GetSSLProtocolSetting(), 0u);
    EXPECT_EQ(GetLocalMachineCertPathFlag(), 0u);
}

// A fresh folder under the temporary folder for file removal tests.
class RemoveFileTest : public ::testing::Test {
protected:
    // The process id and tick count in the name keep runs from sharing a folder.
    void SetUp() override {
        dir_ = TempPath() + L"orvel_rm_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(GetTickCount());
        ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    }
    void TearDown() override {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((dir_ + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring path = dir_ + L"\\" + data.cFileName;
                // Read-only files left by a test must lose that attribute before DeleteFileW can
                // remove them.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(dir_.c_str());
    }
    // Creates an empty file, replacing any file of that name, and returns its full path.
    std::wstring Make(const std::wstring& name) {
        const std::wstring path = dir_ + L"\\" + name;
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
        return path;
    }
    // Names of the files left in the folder.
    std::vector<std::wstring> Files() {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((dir_ + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                // Only files are listed, so the "." and ".." entries are skipped.
                if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                    names.push_back(data.cFileName);
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        return names;
    }
    std::wstring dir_;
};

TEST_F(RemoveFileTest, DeletesOrAcceptsMissing) {
    const std::wstring path = Make(L"a.ini");
    // RemoveFile reports success when the file is gone afterwards, whether it was deleted now, was
    // already missing, or its folder does not exist.
    EXPECT_TRUE(RemoveFile(path.c_str()));
    EXPECT_TRUE(Files().empty());
    EXPECT_TRUE(RemoveFile(path.c_str()));  // already gone
    EXPECT_TRUE(RemoveFile((dir_ + L"\\missing\\b.ini").c_str()));
    EXPECT_TRUE(Files().empty());  // nothing renamed
    EXPECT_FALSE(RemoveFile(nullptr));
}

TEST_F(RemoveFileTest, UndeletableFileIsRenamed) {
    // A read-only file cannot be deleted but can be renamed.
    const std::wstring path = Make(L"ro.ini");
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(RemoveFile(path.c_str()));
    const auto files = Files();
    ASSERT_EQ(files.size(), 1u);
    const std::wstring& renamed = files[0];
    // The renamed file keeps the original name followed by "_", something, and "_old": "ro.ini_"
    // and "_old" add up to 7 + 4 = 11 characters, so more than 11 means something lies between.
    EXPECT_EQ(renamed.rfind(L"ro.ini_", 0), 0u) << renamed;
    EXPECT_GT(renamed.size(), 11u);
    EXPECT_EQ(renamed.substr(renamed.size() - 4), L"_old") << renamed;
}

TEST_F(RemoveFileTest, FileHeldOpenWithoutDeleteSharing) {
    const std::wstring path = Make(L"busy.ini");
    // Sharing read and write but not delete makes both the delete and the rename fail while this
    // handle is open.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // Deleting fails; renaming needs delete access too, so the file stays where it is.
    EXPECT_FALSE(RemoveFile(path.c_str()));
    EXPECT_EQ(Files(), std::vector<std::wstring>{L"busy.ini"});
    CloseHandle(held);
    // Once the handle is closed the plain delete succeeds.
    EXPECT_TRUE(RemoveFile(path.c_str()));
    EXPECT_TRUE(Files().empty());
}

TEST_F(RemoveFileTest, RenamedPathOverLimitIsRefused) {
    // The renamed path would pass 259 characters: nothing is renamed to a truncated name.
    std::wstring name(250 - dir_.size(), L'n');
    const std::wstring path = Make(name);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(RemoveFile(path.c_str()));
    EXPECT_EQ(Files(), std::vector<std::wstring>{name});
}

// Each expected line is searched for anywhere in the captured text, so order and other lines do
// not matter; error 5 is access denied, from deleting the read-only file, and stored value 7 reads
// as 0.
TEST_F(RemoveFileTest, LogTextsAreExact) {
    std::wstring text;
    {
        testsupport::LogCapture log;
        ASSERT_TRUE(log.ok());
        const std::wstring path = Make(L"ro.ini");
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
        RemoveFile(path.c_str());
        INIFile missing(dir_ + L"\\missing.ini");
        testsupport::SavedRegistryValues vpn2(HKEY_CURRENT_USER, kVpn2, {L"MachineCertFlag"});
        vpn2.SetDword(L"MachineCertFlag", 7);
        GetLocalMachineCertPathFlag();
        // The text is taken while the capture is still alive, before the scope ends it.
        text = log.Text();
    }
    const std::wstring path = dir_ + L"\\ro.ini";

    const std::wstring expected[] = {
        L"RemoveFile: Remove " + path + L"\r\n",
        L"RemoveFile:Delete file " + path + L" failed. Error = 5.\r\n",
        L"utilitylib: Init file failed!\r\n",
        L"GetLocalMachineCertPathFlag: value:7, ret:0\r\n",
    };
    for (const auto& line : expected) {
        EXPECT_NE(text.find(line), std::wstring::npos) << std::string(line.begin(), line.end());
    }
}

}  // namespace
