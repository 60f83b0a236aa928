// Small system services shared by the whole system: code page conversion, open security
// attributes for shared files, per-user folders, registry flag readers and file removal.
// Windows version detection lives in common/OSVersion.h.
#pragma once

#include <windows.h>

#include <string>

// Converts byteCount bytes of text from codePage to UTF-16. On success *result receives a
// zero-terminated buffer (free with delete[]) and the count of characters converted is returned;
// on failure (absent input, zero count, conversion or allocation failure) -1 and *result is null.
int MultiByteToWideString(const char* text, int byteCount, UINT codePage, wchar_t** result);
// Converts charCount UTF-16 characters to codePage; same contract as MultiByteToWideString.
int WideToMultiByteString(const wchar_t* text, int charCount, UINT codePage, char** result);
// Convenience forms: an empty result on empty input or failure.
std::wstring MultiByteToWideString(const std::string& text, UINT codePage);
std::string WideToMultiByteString(const std::wstring& text, UINT codePage);

// A copy of text with the ASCII letters in lower case.
std::string LowerAscii(std::string text);

// True when part occurs in text, ignoring letter case: ASCII letters in narrow text, the
// system's case mapping in wide text. An empty part occurs in every text.
bool ContainsNoCase(const std::string& text, const std::string& part);
bool ContainsNoCase(const std::wstring& text, const std::wstring& part);

// True when text holds a control character (below U+0020, or DEL): such text must not reach a
// request line, a header or a stored line, where CR LF would start a new one.
bool HasControlCharacter(const std::string& text);
bool HasControlCharacter(const std::wstring& text);

// Removes space characters (U+0020 only) at both ends of text, in place.
void TrimSpaces(wchar_t* text);
void TrimSpaces(std::wstring& text);

// Fills attributes (inheritable) pointing at descriptor, which gets a null DACL so that every
// process may open the object. False on failure.
bool GetLowSecurityAttributes(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor);

// True when the process token is a member of LocalSystem (S-1-5-18).
bool IsUserLocalSystem();
// Test seam: replaces the LocalSystem decision (nullptr restores the real check).
using LocalSystemCheck = bool (*)();
void SetLocalSystemCheck(LocalSystemCheck check);

// The token of the active console user, or of the first active session whose token can be
// queried; logs the session id as "<logName>: dwSessionId value is %d". False (with a null
// token) when sessions cannot be enumerated at all.
bool QueryActiveUserToken(HANDLE* token, const wchar_t* logName);

// The current user's temporary folder with a trailing backslash; when running as LocalSystem,
// the folder of the active console user (empty when no user session can be found).
std::wstring GetCurrentUserTempDir();

// Kinds of per-user configuration folder.
enum ProxyConfDirKind { kProxyConfDirProxy = 1, kProxyConfDirSessionExtension = 3 };
// The per-user configuration folder (no trailing backslash) under the temporary folder.
std::wstring GetCurrentUserProxyConfDir(int kind);
// The folder name built from a temporary folder: "Low\" is added on Vista and later
// (osVersionCode above 3) unless the last element already contains "Low", then the kind's name.
std::wstring BuildProxyConfDir(const std::wstring& tempDir, int osVersionCode, int kind);

// The all-users application data folder, or empty on failure.
std::wstring GetAllUsersAppDataDir();

// True when the native processor architecture is IA64 or AMD64.
bool Is64BitSystem();

// HKLM "SOFTWARE\VPN\Install Manager" "sslproto" when 1 to 16, else 0.
DWORD GetSSLProtocolSetting();
// HKCU "SOFTWARE\VPN\VPN2" "NBCommandLineFlag" as stored (0 when absent).
DWORD GetNimbrelCommandLineFlag();
// HKCU "SOFTWARE\VPN\VPN2" "MachineCertFlag" when 1 or 2, else 0.
DWORD GetLocalMachineCertPathFlag();
// HKLM "SOFTWARE\VPN\Install Manager" "IgnoreSameNameCertFlag" as stored (0 when absent).
DWORD GetIgnoreSameNameCertFlag();

// Deletes path; a file in use is renamed to "<path>_<tick>_old" and scheduled for deletion at
// the next restart. True when the file is gone, missing, or renamed and scheduled.
bool RemoveFile(const wchar_t* path);
