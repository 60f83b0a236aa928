// Paths of the proxy store files (Proxy.ini, Proxy_backup.ini, ProxyAuto.pac) and their creation
// with open security in the per-user configuration folders.
#pragma once

#include <string>

extern const wchar_t kOutsideProxySection[];  // "OUTSIDE_PROXY_CONFIG"
extern const wchar_t kInsideProxySection[];   // "INSIDE_PROXY_CONFIG"
// The proxy the saved credentials belong to (beside "UserName" in the credential section).
extern const wchar_t kCredentialProxyHostKey[];  // "Credential_Proxy_Host"
extern const wchar_t kCredentialProxyPortKey[];  // "Credential_Proxy_Port"

// The per-user configuration folder of folderKind followed by "\Proxy.ini".
std::wstring ProxyIniPath(int folderKind);
// The folder of kind 0 followed by "\ProxyAuto.pac".
std::wstring ProxyAutoPacPath();

// True when a file or folder exists at path.
bool PathExists(const std::wstring& path);

// Creates path (and folder) with open security so that processes at any integrity level can
// write it; an existing file is kept. Failures are logged with logPrefix ("CBrowserProxySetting::
// OnSave: " and the like); a folder that cannot be created is only noted (it usually exists).
// withFolderName chooses the folder log text that names the folder. False when the file could
// not be created.
bool CreateSharedFile(const std::wstring& folder, const std::wstring& path,
                      const wchar_t* logPrefix, bool withFolderName = true);
// Proxy.ini of folderKind, created as above when missing; false when it could not be created.
bool EnsureProxyIni(int folderKind, const wchar_t* logPrefix);
