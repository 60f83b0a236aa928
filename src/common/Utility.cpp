/*
 * Gathers small helpers for the rest of the program: text conversion between code pages,
 * case-insensitive search, trimming and control-character checks. Settings read from the registry
 * are kept in static watched values, so each call reads the registry again only after a change
 * notification fired. When the process runs as LocalSystem, the temp and proxy configuration
 * folders are looked up for the active console user by taking that user's token and impersonating
 * it. File removal falls back to a rename plus removal at restart when deletion fails.
 */
#include "common/Utility.h"

#include <shlobj.h>
#include <shlwapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <atomic>
#include <climits>
#include <cwchar>
#include <new>
#include <utility>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/OSVersion.h"
#include "common/RegistryWatch.h"

namespace {

// When set, this check replaces the real LocalSystem check on every call, even after the real
// answer has been cached.
std::atomic<LocalSystemCheck> g_localSystemCheck{nullptr};

// Builds the LocalSystem SID and asks whether the process token holds it; any failed step gives
// false.
bool RealIsUserLocalSystem() {
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID localSystem = nullptr;
    if (!::AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                    &localSystem)) {
        return false;
    }
    // The process token (not a thread's impersonation token): the answer is kept for the
    // process's life.
    HANDLE rawProcessToken = nullptr;
    HANDLE rawToken = nullptr;
    BOOL member = FALSE;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE,
                           &rawProcessToken)) {
        UniqueHandle processToken(rawProcessToken);
        // CheckTokenMembership takes an impersonation token, so the primary process token is first
        // duplicated at identification level; both handles close when their UniqueHandle goes.
        if (::DuplicateToken(processToken.get(), SecurityIdentification, &rawToken)) {
            UniqueHandle token(rawToken);
            if (!::CheckTokenMembership(token.get(), localSystem, &member)) {
                member = FALSE;
            }
        }
    }
    ::FreeSid(localSystem);
    return member != FALSE;
}

std::wstring TempPath() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
    // A length above MAX_PATH is the size GetTempPathW would need, so the buffer was too small;
    // that case and a failure both give an empty path.
    if (length == 0 || length > MAX_PATH) {
        return std::wstring();
    }
    return std::wstring(buffer, length);
}

}  // namespace

// Tries the console session first; when its token cannot be had, it uses the first active session
// in the enumeration whose token can be queried. True means the lookup ran, not that a token was
// found: *token is null when no active session gave one, so callers check both.
bool QueryActiveUserToken(HANDLE* token, const wchar_t* logName) {
    const DWORD sessionId = ::WTSGetActiveConsoleSessionId();
    ORVEL_LOG(LOG_INFO, L"%s: dwSessionId value is %d\n", logName, sessionId);
    const BOOL ret = ::WTSQueryUserToken(sessionId, token);
    if (ret) {
        return true;
    }
    *token = nullptr;
    ORVEL_LOG(LOG_INFO,
              L"WTSQueryUserToken failed: ret value is %d, we should run WTSEnumerateSessions\n",
              ret);

    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    if (!::WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
        ORVEL_LOG(LOG_ERROR, L"WTSEnumerateSessions failed, error is %d\n", ::GetLastError());
        return false;
    }
    if (!sessions) {
        ORVEL_LOG(LOG_ERROR, L"WTSEnumerateSessions failed, pSession is NULL\n");
        return false;
    }
    // Each failed try sets *token back to null, so it stays null when no session succeeds.
    for (DWORD i = 0; i < count; ++i) {
        if (sessions[i].State == WTSActive && ::WTSQueryUserToken(sessions[i].SessionId, token)) {
            break;
        }
        *token = nullptr;
    }
    ::WTSFreeMemory(sessions);
    return true;
}

namespace {

// Readies a path for a name to be appended; an empty path becomes a lone backslash.
void AppendBackslash(std::wstring& path) {
    if (path.empty() || path.back() != L'\\') {
        path += L'\\';
    }
}

// The last element of a path, ignoring trailing separators.
std::wstring LastPathElement(const std::wstring& path) {
    // Both separators count, and trailing ones are skipped: "C:\Temp\Low\" gives "Low", and a path
    // of separators only gives an empty string.
    size_t end = path.size();
    while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/')) {
        --end;
    }
    size_t start = end;
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') {
        --start;
    }
    return path.substr(start, end - start);
}

// A lower-case copy for the case-insensitive search.
std::wstring LowerText(std::wstring text) {
    // Lowers by the system's case mapping, not ASCII only, so the wide search also folds letters
    // outside ASCII.
    if (!text.empty()) {
        ::CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
    }
    return text;
}

// A DWORD registry value, or 0 when it is missing or not a DWORD.
DWORD ReadDwordValue(HKEY root, const wchar_t* subKey, const wchar_t* name) {
    // A value of another type, such as a string or a big-endian DWORD, or of another size, also
    // reads as 0, so a missing setting and a zero one look the same.
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    if (::SHGetValueW(root, subKey, name, &type, &data, &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(data)) {
        return 0;
    }
    return data;
}

// A DWORD value kept between calls while its key's change notification stays quiet.
class WatchedDword {
public:
    // subKey and name are kept as pointers, so they must outlive the object; every caller here
    // passes literals or namespace constants.
    WatchedDword(HKEY root, const wchar_t* subKey, const wchar_t* name)
        : root_(root), subKey_(subKey), name_(name), value_(root, subKey) {}
    DWORD Get() {
        // The read runs only when the key's notification fired or the watch could not be armed;
        // otherwise the cached DWORD is returned.
        return value_.Get([this] { return ReadDwordValue(root_, subKey_, name_); });
    }

private:
    HKEY root_;
    const wchar_t* subKey_;
    const wchar_t* name_;
    // Only subKey is watched, so a change to any value under it, not just name, leads to a fresh
    // read.
    WatchedRegistryValue<DWORD> value_;
};

constexpr wchar_t kInstallManagerKey[] = L"SOFTWARE\\VPN\\Install Manager";
constexpr wchar_t kVpn2Key[] = L"SOFTWARE\\VPN\\VPN2";

}  // namespace

// Only ASCII letters are lowered; all other bytes, including those of multi-byte characters, stay
// as they are.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool ContainsNoCase(const std::string& text, const std::string& part) {
    // An empty part is found in any text, so the result is then true.
    return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
    return LowerText(text).find(LowerText(part)) != std::wstring::npos;
}

// Returns the count of wide characters written, and *result points to a zero-filled buffer one
// element longer, so the text is also null-terminated; the caller frees it with delete[]. On any
// failure *result is null and -1 is returned. A count of zero or less is refused, so -1 cannot be
// passed to mean a null-terminated length.
int MultiByteToWideString(const char* text, int byteCount, UINT codePage, wchar_t** result) {
    if (!result) {
        return -1;
    }
    *result = nullptr;
    if (!text || byteCount <= 0) {
        return -1;
    }
    // The first call only measures; the second converts into the sized buffer.
    const int needed = ::MultiByteToWideChar(codePage, 0, text, byteCount, nullptr, 0);
    if (needed <= 0) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Convert multibyte to wide char failed. Error = %d\n",
                  ::GetLastError());
        return -1;
    }
    wchar_t* buffer = new (std::nothrow) wchar_t[static_cast<size_t>(needed) + 1]();
    if (!buffer) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: new operator failed. Error = %d\n", ::GetLastError());
        return -1;
    }
    const int converted = ::MultiByteToWideChar(codePage, 0, text, byteCount, buffer, needed);
    if (converted <= 0) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Convert multibyte to wide char failed. Error = %d\n",
                  ::GetLastError());
        delete[] buffer;
        return -1;
    }
    *result = buffer;
    return converted;
}

// Works like the wide conversion: it returns the byte count, allocates a zero-filled buffer with
// one extra element that is freed with delete[], and returns -1 with a null *result on failure.
int WideToMultiByteString(const wchar_t* text, int charCount, UINT codePage, char** result) {
    if (!result) {
        return -1;
    }
    *result = nullptr;
    if (!text || charCount <= 0) {
        return -1;
    }
    const int needed =
        ::WideCharToMultiByte(codePage, 0, text, charCount, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Convert wide char to multi-byte failed. Error = %d\n",
                  ::GetLastError());
        return -1;
    }
    char* buffer = new (std::nothrow) char[static_cast<size_t>(needed) + 1]();
    if (!buffer) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: new operator failed. Error = %d\n", ::GetLastError());
        return -1;
    }
    const int converted =
        ::WideCharToMultiByte(codePage, 0, text, charCount, buffer, needed, nullptr, nullptr);
    if (converted <= 0) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Convert wide char to multi-byte failed. Error = %d\n",
                  ::GetLastError());
        delete[] buffer;
        return -1;
    }
    *result = buffer;
    return converted;
}

std::wstring MultiByteToWideString(const std::string& text, UINT codePage) {
    // Sizes above INT_MAX cannot be passed as an int count; such text, empty input and a failed
    // conversion all give an empty string.
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::wstring();
    }
    wchar_t* buffer = nullptr;
    const int count =
        MultiByteToWideString(text.data(), static_cast<int>(text.size()), codePage, &buffer);
    if (count < 0) {
        return std::wstring();
    }
    // The text is copied out by count, so embedded zeros survive, and the temporary buffer is
    // freed right after.
    std::wstring wide(buffer, static_cast<size_t>(count));
    delete[] buffer;
    return wide;
}

std::string WideToMultiByteString(const std::wstring& text, UINT codePage) {
    if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
        return std::string();
    }
    char* buffer = nullptr;
    const int count =
        WideToMultiByteString(text.data(), static_cast<int>(text.size()), codePage, &buffer);
    if (count < 0) {
        return std::string();
    }
    std::string narrow(buffer, static_cast<size_t>(count));
    delete[] buffer;
    return narrow;
}

bool HasControlCharacter(const std::string& text) {
    for (char c : text) {
        // The cast makes bytes 0x80 and above compare as large values, so the bytes of multi-byte
        // characters are not taken for control characters; only bytes below 0x20 and DEL count.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool HasControlCharacter(const std::wstring& text) {
    for (wchar_t c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Trims only the space character, not tabs, in place. For "  ab " the trailing space is cut first,
// then "ab" and its terminator move to the front.
void TrimSpaces(wchar_t* text) {
    if (!text) {
        return;
    }
    size_t length = wcslen(text);
    while (length > 0 && text[length - 1] == L' ') {
        --length;
    }
    text[length] = L'\0';
    size_t start = 0;
    while (start < length && text[start] == L' ') {
        ++start;
    }
    if (start > 0) {
        // The length of length - start + 1 includes the terminator written above.
        wmemmove(text, text + start, length - start + 1);
    }
}

void TrimSpaces(std::wstring& text) {
    // A string of spaces only, or an empty one, ends up empty; otherwise the tail is cut before
    // the head, so the offset in first stays valid.
    const size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring::npos) {
        text.clear();
        return;
    }
    text.erase(text.find_last_not_of(L' ') + 1);
    text.erase(0, first);
}

// descriptor must outlive every use of attributes, which points to it; handles created with these
// attributes are inheritable.
bool GetLowSecurityAttributes(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor) {
    if (!attributes || !descriptor) {
        return false;
    }
    if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Init security descriptor failed. Error = %d\n",
                  ::GetLastError());
        return false;
    }
    // A present but null DACL grants every access to everyone.
    if (!::SetSecurityDescriptorDacl(descriptor, TRUE, nullptr, FALSE)) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Set security descriptor failed. Error = %d\n",
                  ::GetLastError());
        return false;
    }
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->bInheritHandle = TRUE;
    attributes->lpSecurityDescriptor = descriptor;
    return true;
}

bool IsUserLocalSystem() {
    const LocalSystemCheck check = g_localSystemCheck.load();
    if (check) {
        // A check set through SetLocalSystemCheck is asked on every call, and its answer is not
        // cached.
        return check();
    }
    // The process token's user never changes: asked once (a token query is a dozen round trips
    // to the system under some hosts, and every request asks several times).
    static const bool localSystem = RealIsUserLocalSystem();
    return localSystem;
}

// Passing null brings back the real, cached check.
void SetLocalSystemCheck(LocalSystemCheck check) {
    g_localSystemCheck.store(check);
}

// Without LocalSystem, this process's own temp path is returned. Otherwise the active user's
// %TEMP% is expanded with that user's token while impersonating it, and a backslash is added. An
// empty result means no session could be enumerated; a missing token, a failed impersonation or a
// failed expansion falls back to the process's temp path.
std::wstring GetCurrentUserTempDir() {
    if (!IsUserLocalSystem()) {
        return TempPath();
    }
    ORVEL_LOG(LOG_INFO, L"ImpersonatedCurrentUser: IsUserLocalSystem true\n");

    HANDLE rawToken = nullptr;
    // From here on, token owns the handle and closes it on every return.
    const bool enumerated = QueryActiveUserToken(&rawToken, L"GetCurrentUserProxyConfDir");
    UniqueHandle token(rawToken);
    if (!enumerated) {
        return std::wstring();
    }
    if (!token) {
        ORVEL_LOG(LOG_ERROR, L"QueryActiveUserIEProxyConfig: hUserToken.m_h is NULL\n");
        return TempPath();
    }
    if (!::ImpersonateLoggedOnUser(token.get())) {
        ORVEL_LOG(LOG_ERROR,
                  L"QueryActiveUserIEProxyConfig: ImpersonateLoggedOnUser failed, error is %d\n",
                  ::GetLastError());
        return TempPath();
    }

    // Every path after a successful impersonation reaches RevertToSelf before it returns.
    std::wstring dir;
    wchar_t expanded[MAX_PATH] = {};
    if (::ExpandEnvironmentStringsForUserW(token.get(), L"%TEMP%", expanded, MAX_PATH)) {
        // Forced termination bounds the copy into dir even if the expansion fills the buffer to
        // its end.
        expanded[MAX_PATH - 1] = L'\0';
        dir = expanded;
        AppendBackslash(dir);
        ORVEL_LOG(LOG_INFO, L"ExpandEnvironmentStringsForUser success:%s\n", dir.c_str());
    } else {
        ORVEL_LOG(LOG_WARNING, L"ExpandEnvironmentStringsForUser failed, error:%d\n",
                  ::GetLastError());
        dir = TempPath();
    }
    ::RevertToSelf();
    return dir;
}

// Version codes above 3 add "Low\" unless the last element of tempDir already contains "low" in
// any case, and tempDir is expected to end in a backslash. For "C:\T\" with code 5 and the proxy
// kind, the result is "C:\T\Low\" followed by the proxy folder name; an unknown kind takes the
// default folder.
std::wstring BuildProxyConfDir(const std::wstring& tempDir, int osVersionCode, int kind) {
    std::wstring dir = tempDir;
    if (osVersionCode > 3 && !ContainsNoCase(LastPathElement(tempDir), L"low")) {
        dir += L"Low\\";
    }
    switch (kind) {
        case kProxyConfDirProxy:
            dir += L"ViDezazaDozuvira";
            break;
        case kProxyConfDirSessionExtension:
            dir += L"SessionExtension";
            break;
        default:
            dir += L"VPN";
            break;
    }
    return dir;
}

// The temp folder is looked up again on every call; only the LocalSystem answer is cached.
std::wstring GetCurrentUserProxyConfDir(int kind) {
    return BuildProxyConfDir(GetCurrentUserTempDir(), GetOSVersionCode(), kind);
}

std::wstring GetAllUsersAppDataDir() {
    // The folder comes from the machine's shell folder and profile settings: it is asked again
    // only after one of their keys changed.
    static WatchedRegistryValue<std::pair<HRESULT, std::wstring>> folder(
        HKEY_LOCAL_MACHINE,
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
         L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
         L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList"});
    // The HRESULT is cached with the path, so a failure is kept too until one of the three keys
    // changes, and it is logged on every call.
    const auto found = folder.Get([] {
        wchar_t buffer[MAX_PATH] = {};
        const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, buffer);
        buffer[MAX_PATH - 1] = L'\0';
        return std::make_pair(hr, std::wstring(SUCCEEDED(hr) ? buffer : L""));
    });
    if (FAILED(found.first)) {
        ORVEL_LOG(LOG_WARNING, L"utilitylib: Get AllUser App data folder failed. Error = 0x%x\n",
                  found.first);
        return std::wstring();
    }
    return found.second;
}

bool Is64BitSystem() {
    using GetNativeSystemInfoFn = void(WINAPI*)(SYSTEM_INFO*);
    SYSTEM_INFO info = {};
    // GetNativeSystemInfo is looked up at run time; when it is missing, GetSystemInfo answers, and
    // under WOW64 that reports the emulated architecture. Only IA64 and AMD64 count as 64-bit
    // here.
    const HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    const auto getNative =
        kernel32 ? reinterpret_cast<GetNativeSystemInfoFn>(
                       reinterpret_cast<void*>(::GetProcAddress(kernel32, "GetNativeSystemInfo")))
                 : nullptr;
    if (getNative) {
        getNative(&info);
    } else {
        ::GetSystemInfo(&info);
    }
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

DWORD GetSSLProtocolSetting() {
    // The watch is static, so it is created on the first call, and later calls read the cache
    // while the key stays unchanged.
    static WatchedDword sslproto(HKEY_LOCAL_MACHINE, kInstallManagerKey, L"sslproto");
    const DWORD value = sslproto.Get();
    // Only 1 through 16 pass; 0, a missing value and a value such as 17 all give 0.
    return value >= 1 && value <= 16 ? value : 0;
}

DWORD GetNimbrelCommandLineFlag() {
    static WatchedDword flag(HKEY_CURRENT_USER, kVpn2Key, L"NBCommandLineFlag");
    const DWORD value = flag.Get();
    // The value is returned as read, and it is 0 when missing or not a DWORD.
    ORVEL_LOG(LOG_INFO, L"GetNimbrelCommandLineFlag: value:%d, ret:%d\n", value, value);
    return value;
}

DWORD GetLocalMachineCertPathFlag() {
    static WatchedDword flag(HKEY_CURRENT_USER, kVpn2Key, L"MachineCertFlag");
    const DWORD value = flag.Get();
    // Only 1 and 2 pass; any other stored value, for example 3, gives 0. Both the stored and the
    // returned value are logged.
    const DWORD ret = value == 1 || value == 2 ? value : 0;
    ORVEL_LOG(LOG_INFO, L"GetLocalMachineCertPathFlag: value:%d, ret:%d\n", value, ret);
    return ret;
}

DWORD GetIgnoreSameNameCertFlag() {
    static WatchedDword flag(HKEY_LOCAL_MACHINE, kInstallManagerKey, L"IgnoreSameNameCertFlag");
    // The value is returned as stored, with no range applied.
    return flag.Get();
}

// True when the file is gone: deleted now, already missing, or renamed for removal at the next
// restart. False for a null path, or when both deletion and rename fail.
bool RemoveFile(const wchar_t* path) {
    if (!path) {
        return false;
    }
    ORVEL_LOG(LOG_INFO, L"RemoveFile: Remove %s\n", path);
    if (::DeleteFileW(path)) {
        return true;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        return true;
    }
    ORVEL_LOG(LOG_INFO, L"RemoveFile:Delete file %s failed. Error = %d.\n", path, error);

    // A file that cannot be deleted (read-only, a mapped image) can often still be renamed;
    // the renamed copy is removed at the next restart.
    const std::wstring renamed =
        std::wstring(path) + L"_" + std::to_wstring(static_cast<int>(::GetTickCount())) + L"_old";
    // The new name is the path plus "_", the tick count and "_old", for example
    // "C:\a.dll_123456_old". A name longer than MAX_PATH - 1 characters is not tried and reports
    // ERROR_FILENAME_EXCED_RANGE.
    if (renamed.size() > MAX_PATH - 1) {
        error = ERROR_FILENAME_EXCED_RANGE;
    } else if (::MoveFileW(path, renamed.c_str())) {
        ::MoveFileExW(renamed.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        // Success rests on the rename alone; the removal at restart is only scheduled.
        return true;
    } else {
        error = ::GetLastError();
    }
    ORVEL_LOG(LOG_INFO, L"RemoveFile: Rename file %s to %s failed. Error = %d.\n", path,
              renamed.c_str(), error);
    return false;
}
