// The session status file session.ini and the monitor's flags in it.
#define ORVEL_LOG_FILE L"OrvelInstallProxyAuth.cpp"

#include <windows.h>
#include <shlobj.h>

#include <mutex>
#include <string>

#include "common/Handle.h"
#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/SessionState.h"
#include "common/Utility.h"
#include "session/SessionMonitor.h"
#include "session/SessionStatusFile.h"

namespace {

const wchar_t kStatusSection[] = L"SESSION_MANAGEMENT";
const wchar_t kThreadRunningKey[] = L"ThreadRunning";
const wchar_t kThreadExitedKey[] = L"ThreadExited";

// The status file's path and folder, computed once per process.
std::mutex g_statusPathLock;
std::wstring g_statusFolder;
std::wstring g_statusPath;

// Fills the cached path when it is still unknown; true when this call computed it.
bool ComputeStatusPathOnce(std::wstring& folder, std::wstring& path) {
    std::lock_guard<std::mutex> guard(g_statusPathLock);
    bool computed = false;
    if (g_statusPath.empty()) {
        g_statusFolder = GetCurrentUserProxyConfDir(kProxyConfDirSessionExtension);
        g_statusPath = g_statusFolder + L"\\session.ini";
        computed = true;
    }
    folder = g_statusFolder;
    path = g_statusPath;
    return computed;
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Writes one flag of the status file; running selects the ThreadRunning failure text.
void SetStatusFlag(const wchar_t* key, int flag, bool running) {
    INIFile file(GetSessionStatusFilePath());
    file.SetInt(kStatusSection, key, flag ? 1 : 0);
    if (!file.Save()) {
        if (running) {
            ORVEL_LOG(LOG_WARNING, L"SetFlag ThreadRunning: failed to write to disk, error is %d\n",
                      ::GetLastError());
        } else {
            ORVEL_LOG(LOG_WARNING, L"SetFlag ExitThread: failed to write to disk, error is %d\n",
                      ::GetLastError());
        }
    }
}

int GetStatusFlag(const wchar_t* key) {
    const std::wstring path = GetSessionStatusFilePath();
    if (!FileExists(path)) {
        return 0;
    }
    INIFile file(path);
    return file.GetInt(kStatusSection, key, 0) == 1 ? 1 : 0;
}

}  // namespace

std::wstring GetSessionStatusFilePath() {
    std::wstring folder;
    std::wstring path;
    ComputeStatusPathOnce(folder, path);
    return path;
}

void InitializeSessionThreadStatusPath() {
    std::wstring folder;
    std::wstring path;
    if (ComputeStatusPathOnce(folder, path)) {
        ORVEL_LOG(LOG_INFO, L"InitializeSessionThreadStatusPath:%s\n", path.c_str());
    } else {
        ORVEL_LOG(LOG_INFO, L"InitializeSessionThreadStatusPath: exist old path:%s\n",
                  path.c_str());
    }
    if (FileExists(path)) {
        return;
    }

    ORVEL_LOG(LOG_INFO, L"SetFlag ThreadRunning: %s is not exist\n", path.c_str());
    // The folder is kept with the path so that a later call can recreate a removed folder.
    int created = ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created != ERROR_SUCCESS) {
        ORVEL_LOG(LOG_INFO,
                  L"SetFlag ThreadRunning: create dir %s failed, error is %d, maybe it is exist "
                  L"here.\n",
                  folder.c_str(), created);
    }

    // Open security lets a browser running at low integrity write the file too.
    SECURITY_ATTRIBUTES attributes = {};
    SECURITY_DESCRIPTOR descriptor = {};
    SECURITY_ATTRIBUTES* security = &attributes;
    if (!GetLowSecurityAttributes(&attributes, &descriptor)) {
        ORVEL_LOG(LOG_ERROR, L"SetFlag ThreadRunning: Get low security level failed\n");
        security = nullptr;
    }

    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ORVEL_LOG(LOG_ERROR,
                  L"SetFlag ThreadRunning: Create configure file failed. File = %s. Error = %d\n",
                  path.c_str(), ::GetLastError());
    }
}

void SetThreadRunningFlag(int flag) {
    SetStatusFlag(kThreadRunningKey, flag, true);
}

int GetThreadRunningFlag() {
    return GetStatusFlag(kThreadRunningKey);
}

void SetThreadExitedFlag(int flag) {
    SetStatusFlag(kThreadExitedKey, flag, false);
}

int GetThreadExitedFlag() {
    return GetStatusFlag(kThreadExitedKey);
}
