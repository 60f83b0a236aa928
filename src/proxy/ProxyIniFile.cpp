// Builds the paths of the proxy store files under the per-user configuration folder and creates
// Proxy.ini on demand with low security, so that processes at other integrity levels can write it.
// EnsureProxyIni checks for the file first and calls CreateSharedFile only when it is missing.
// CreateSharedFile creates the folder, opens the file with OPEN_ALWAYS and closes it at once.
#define ORVEL_LOG_FILE L"BrowserProxySetting.cpp"

#include "proxy/ProxyIniFile.h"

#include <windows.h>

#include <shlobj.h>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/Utility.h"

std::wstring ProxyIniPath(int folderKind) {
    return GetCurrentUserProxyConfDir(folderKind) + L"\\Proxy.ini";
}

std::wstring ProxyAutoPacPath() {
    return GetCurrentUserProxyConfDir(0) + L"\\ProxyAuto.pac";
}

bool PathExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CreateSharedFile(const std::wstring& folder, const std::wstring& path,
                      const wchar_t* logPrefix, bool withFolderName) {
    // SHCreateDirectoryExW also returns an error code when the folder already exists, so a failure
    // is only logged and the file is still created.
    const int created = ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (created != ERROR_SUCCESS) {
        if (withFolderName) {
            ORVEL_LOG(LOG_INFO, L"%screate dir %s failed, error is %d, maybe it is exist here.\n",
                      logPrefix, folder.c_str(), created);
        } else {
            ORVEL_LOG(LOG_INFO, L"%screate dir, error is %d, maybe it is exist here.\n", logPrefix,
                      created);
        }
    }
    SECURITY_ATTRIBUTES attributes = {};
    SECURITY_DESCRIPTOR descriptor = {};
    SECURITY_ATTRIBUTES* security = &attributes;
    // Without the low security descriptor, the file is created with default security instead of
    // the call failing.
    if (!GetLowSecurityAttributes(&attributes, &descriptor)) {
        ORVEL_LOG(LOG_ERROR, L"%sGet low security level failed\n", logPrefix);
        security = nullptr;
    }
    // OPEN_ALWAYS keeps any existing content. The handle closes when file leaves scope, so only
    // the file's existence matters.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ORVEL_LOG(LOG_ERROR, L"%sCreate configure file failed. File = %s. Error = %d\n", logPrefix,
                  path.c_str(), ::GetLastError());
        return false;
    }
    return true;
}

bool EnsureProxyIni(int folderKind, const wchar_t* logPrefix) {
    const std::wstring path = ProxyIniPath(folderKind);
    if (PathExists(path)) {
        return true;
    }
    return CreateSharedFile(GetCurrentUserProxyConfDir(folderKind), path, logPrefix);
}
