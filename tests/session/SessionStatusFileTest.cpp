/*
 * Tests the session status file: its fixed path under the per-user proxy configuration folder,
 * initialization that creates an empty file, and its folder, only when the file is missing, and
 * two thread flags kept under separate keys. Helpers query the disk directly, so each check sees
 * what was really written.
 */
#include <gtest/gtest.h>
#include <shlobj.h>

#include <string>

#include "common/INIFile.h"
#include "common/Utility.h"
#include "session/SessionMonitor.h"
#include "session/SessionStatusFile.h"

namespace {

std::wstring Folder(const std::wstring& path) {
    // Text before the last backslash: "C:\a\session.ini" gives "C:\a"; a path with no backslash
    // comes back whole.
    return path.substr(0, path.rfind(L'\\'));
}

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

LONGLONG FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return -1;
    }
    // Joins the two 32-bit halves: high 1 and low 0 give 4294967296; -1 tells a missing file apart
    // from an empty one.
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

TEST(SessionStatusFile, LivesInTheSessionExtensionFolder) {
    const std::wstring path = GetSessionStatusFilePath();
    EXPECT_EQ(GetCurrentUserProxyConfDir(3) + L"\\session.ini", path);
    EXPECT_EQ(path, GetSessionStatusFilePath());
}

TEST(SessionStatusFile, InitializeCreatesAnEmptyFileAndRecreatesItWhenRemoved) {
    const std::wstring path = GetSessionStatusFilePath();
    ::DeleteFileW(path.c_str());
    ::RemoveDirectoryW(Folder(path).c_str());

    InitializeSessionThreadStatusPath();
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(0, FileSize(path));

    // An existing file is left as it is.
    SetThreadRunningFlag(1);
    // Writing a flag makes the file non-empty, so an unchanged size after the next initialization
    // shows the existing file was not truncated.
    const LONGLONG written = FileSize(path);
    EXPECT_GT(written, 0);
    InitializeSessionThreadStatusPath();
    EXPECT_EQ(written, FileSize(path));

    // Removed file, then removed folder too: both come back on the next call.
    ASSERT_TRUE(::DeleteFileW(path.c_str()));
    InitializeSessionThreadStatusPath();
    EXPECT_EQ(0, FileSize(path));
    ASSERT_TRUE(::DeleteFileW(path.c_str()));
    ASSERT_TRUE(::RemoveDirectoryW(Folder(path).c_str()));
    InitializeSessionThreadStatusPath();
    EXPECT_TRUE(Exists(path));
}

TEST(SessionStatusFile, FlagsAreStoredIndependently) {
    const std::wstring path = GetSessionStatusFilePath();
    ::DeleteFileW(path.c_str());
    // With the file deleted, both getters read 0.
    EXPECT_EQ(0, GetThreadRunningFlag());
    EXPECT_EQ(0, GetThreadExitedFlag());

    InitializeSessionThreadStatusPath();
    EXPECT_EQ(0, GetThreadRunningFlag());

    SetThreadRunningFlag(7);  // any non-zero value is stored as 1
    SetThreadExitedFlag(1);
    EXPECT_EQ(1, GetThreadRunningFlag());
    EXPECT_EQ(1, GetThreadExitedFlag());
    // Default -1 would expose a missing key; the stored 1 shows 7 was normalized on write.
    EXPECT_EQ(1, INIFile(path).GetInt(L"SESSION_MANAGEMENT", L"ThreadRunning", -1));

    SetThreadRunningFlag(0);
    EXPECT_EQ(0, GetThreadRunningFlag());
    EXPECT_EQ(1, GetThreadExitedFlag());

    // Only the value 1 counts as set.
    INIFile edited(path);
    edited.SetInt(L"SESSION_MANAGEMENT", L"ThreadExited", 2);
    ASSERT_TRUE(edited.Save());
    EXPECT_EQ(0, GetThreadExitedFlag());

    ::DeleteFileW(path.c_str());
    EXPECT_EQ(0, GetThreadRunningFlag());
}

}  // namespace
