// Paths of the proxy store files (Proxy.ini, Proxy_backup.ini, ProxyAuto.pac) and their creation
// with open security in the per-user configuration folders.
#pragma once

#include <string>

// Sections of Proxy.ini: the browser capture and the credentials for a proxy outside the VPN,
// and the credentials for one inside it.
inline constexpr wchar_t kOutsideProxySection[] = L"OUTSIDE_PROXY_CONFIG";
inline constexpr wchar_t kInsideProxySection[] = L"INSIDE_PROXY_CONFIG";

// Keys of Proxy.ini.
namespace ProxyIniKey {
// The system (browser) settings captured.
inline constexpr wchar_t kIEAutoFlag[] = L"IE_Proxy_Auto_Flag";
inline constexpr wchar_t kIEFlag[] = L"IE_Proxy_Flag";
inline constexpr wchar_t kIEScript[] = L"IE_Proxy_Script";
inline constexpr wchar_t kIEServer[] = L"IE_Proxy_Server";
inline constexpr wchar_t kIEBypass[] = L"IE_Proxy_ByPass";
inline constexpr wchar_t kIEShouldResume[] = L"IE_Proxy_Should_Resume";
// The Firefox settings captured.
inline constexpr wchar_t kFFBrowserRunning[] = L"FF_Browser_Running";
inline constexpr wchar_t kFFFlag[] = L"FF_Proxy_Flag";
inline constexpr wchar_t kFFScript[] = L"FF_Proxy_Script";
inline constexpr wchar_t kFFServer[] = L"FF_Proxy_Server";
inline constexpr wchar_t kFFBypass[] = L"FF_Proxy_ByPass";
inline constexpr wchar_t kFFShouldResume[] = L"FF_Proxy_Should_Resume";
// The proxy script's answer for the gateway.
inline constexpr wchar_t kScriptRunning[] = L"Proxy_Script_Running";
inline constexpr wchar_t kAutoUrl[] = L"Proxy_Auto_URL";
inline constexpr wchar_t kSslHost[] = L"Proxy_SSL_Host";
inline constexpr wchar_t kSslPort[] = L"Proxy_SSL_Port";
// Saved proxy credentials (in either section).
inline constexpr wchar_t kUserName[] = L"UserName";
inline constexpr wchar_t kPassword[] = L"PassWord";
inline constexpr wchar_t kDomain[] = L"Domain";
// The proxy the saved credentials belong to (beside "UserName" in the credential section).
inline constexpr wchar_t kCredentialProxyHost[] = L"Credential_Proxy_Host";
inline constexpr wchar_t kCredentialProxyPort[] = L"Credential_Proxy_Port";
}  // namespace ProxyIniKey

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
