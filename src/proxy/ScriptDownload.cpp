// Script downloads over WinHTTP (kept apart from the WinINet code: the two headers clash).
#define ORVEL_LOG_FILE L"CommonFunction.cpp"

#include <windows.h>

#include <winhttp.h>

#include <memory>
#include <new>
#include <string>

#include "common/Handle.h"
#include "common/Loglib.h"
#include "common/Utility.h"
#include "proxy/ProxyIniFile.h"
#include "proxy/ProxyScript.h"
#include "proxy/WinHttpHandle.h"

namespace {

// A script larger than kMaxScriptBytes, or a download slower than kMaxScriptDownloadMs, is cut
// off.
constexpr ULONGLONG kMaxDownloadMs = kMaxScriptDownloadMs;
// Each of the four WinHTTP waits (name resolution, connect, send and receive) of the download
// session is bounded by this 15 s value.
constexpr int kStepTimeoutMs = 15000;

// Appends the response body to file; true when data was written.
bool ReceiveBodyInto(HINTERNET request, const wchar_t* file) {
    ::SetFileAttributesW(file, FILE_ATTRIBUTE_NORMAL);
    // CREATE_ALWAYS truncates any file already there, so the body replaces earlier content. Share
    // mode 0 keeps other openers out while the body is written.
    UniqueHandle out(::CreateFileW(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) {
        ORVEL_LOG(LOG_WARNING, L"open file failed, error:%d\n", ::GetLastError());
        return false;
    }
    // The elapsed time is measured from here and checked only between chunks, so one blocking read
    // is bounded by the receive time-out alone.
    const ULONGLONG start = ::GetTickCount64();
    size_t total = 0;
    bool written = false;
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request, &available)) {
            ORVEL_LOG(LOG_WARNING, L"Error %u in WinHttpQueryDataAvailable.\n", ::GetLastError());
            break;
        }
        // Zero bytes available marks the end of the body.
        if (available == 0) {
            break;
        }
        // The limit is tested before the chunk is read. For example, with 900 bytes written, 200
        // available and a 1000-byte limit, the loop stops without writing those 200. The 900 bytes
        // stay in the file and written stays true.
        if (total + available > kMaxScriptBytes || ::GetTickCount64() - start > kMaxDownloadMs) {
            ORVEL_LOG(LOG_WARNING,
                      L"DownloadByWinHttpOpen: script larger than %u bytes or slower "
                      L"than %u ms, download stopped\n",
                      static_cast<unsigned>(kMaxScriptBytes),
                      static_cast<unsigned>(kMaxDownloadMs));
            break;
        }
        // The extra zeroed byte ends the chunk as text for the %s log below.
        std::unique_ptr<char[]> chunk(new (std::nothrow) char[available + 1]());
        if (!chunk) {
            ORVEL_LOG(LOG_WARNING, L"Out of memory\n");
            break;
        }
        DWORD read = 0;
        // read may come back smaller than available. Only read bytes are logged, written and
        // counted.
        if (!::WinHttpReadData(request, chunk.get(), available, &read)) {
            ORVEL_LOG(LOG_WARNING, L"Error %u in WinHttpReadData.\n", ::GetLastError());
            break;
        }
        ORVEL_LOGA(LOG_INFO, "Winhttp download success: \n%s\n", chunk.get());
        DWORD done = 0;
        if (!::WriteFile(out.get(), chunk.get(), read, &done, nullptr) || done != read) {
            ORVEL_LOG(LOG_WARNING, L"WriteFile failed, error:%d\n", ::GetLastError());
            break;
        }
        total += read;
        // Once set, written stays true, even if a later step fails.
        written = written || read > 0;
    }
    // The flush runs after every exit from the loop, including the breaks on errors and limits.
    if (!::FlushFileBuffers(out.get())) {
        ORVEL_LOG(LOG_WARNING, L"FlushFileBuffers failed, error:%d\n", ::GetLastError());
    }
    // True whenever any byte reached the file, even when the loop stopped early on an error or a
    // limit.
    return written;
}

}  // namespace

bool DownloadByWinHttpOpen(const wchar_t* url, const wchar_t* file) {
    if (url == nullptr || file == nullptr) {
        ORVEL_LOG(LOG_WARNING, L"DownloadByWinHttpOpen: url NULL\n");
        return false;
    }
    ORVEL_LOG(LOG_INFO, L"DownloadByWinHttpOpen: url:%s\n", url);

    // One element more than dwHostNameLength, so the copied host name has room for its terminator.
    wchar_t host[261] = {};
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = 260;
    // A nonzero length with a null pointer makes WinHttpCrackUrl point into url instead of
    // copying. Those pieces are not terminated, so the lengths are used below.
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url, 0, 0, &parts)) {
        ORVEL_LOG(LOG_INFO, L"WinHttpCrackUrl failed, error::%d\n", ::GetLastError());
        return false;
    }
    // Path and extra info (the query) are joined into the object name for the request.
    std::wstring path =
        parts.lpszUrlPath ? std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) : std::wstring();
    if (parts.lpszExtraInfo) {
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    }

    // A synchronous session: this function waits for each step itself, within the time-outs.
    WinHttpHandle session(::WinHttpOpen(L"Orvel VPN User", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    // When WinHttpOpen fails, the connection and request stay null, and the failure surfaces at
    // the single check on request below.
    if (session.get()) {
        ::WinHttpSetTimeouts(session.get(), kStepTimeoutMs, kStepTimeoutMs, kStepTimeoutMs,
                             kStepTimeoutMs);
    }
    WinHttpHandle connection(session.get() ? ::WinHttpConnect(session.get(), host, parts.nPort, 0)
                                           : nullptr);
    ORVEL_LOG(LOG_INFO, L"WinHttpOpen finished, port:%d, host:%s, url:%s\n", parts.nPort, host,
              url);
    // Only an https scheme turns on TLS. The port comes from the cracked URL.
    const DWORD secure = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    WinHttpHandle request(connection.get()
                              ? ::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(),
                                                     L"HTTP/1.1", WINHTTP_NO_REFERER,
                                                     WINHTTP_DEFAULT_ACCEPT_TYPES, secure)
                              : nullptr);
    // Handles close in reverse order of declaration (request, connection, session) on every
    // return.
    if (!request.get()) {
        ORVEL_LOG(LOG_WARNING, L"WinHttpOpenRequest failed, error:%d\n", ::GetLastError());
        return false;
    }
    ORVEL_LOG(LOG_INFO, L"WinHttpOpenRequest success.\n");

    // Cookies are turned off for this request only.
    DWORD noCookies = WINHTTP_DISABLE_COOKIES;
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies,
                            sizeof(noCookies))) {
        ORVEL_LOG(LOG_WARNING, L"WinHttpSetOption failed, error:%d\n", ::GetLastError());
        return false;
    }
    bool result = false;
    // A synchronous send with no extra headers or body, then the wait for the response headers.
    // The body is read only when both succeed.
    if (::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                             WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
        ::WinHttpReceiveResponse(request.get(), nullptr)) {
        result = ReceiveBodyInto(request.get(), file);
    } else {
        ORVEL_LOG(LOG_WARNING, L"Error %d has occurred.\n", ::GetLastError());
    }
    ORVEL_LOG(LOG_INFO, L"DownloadByWinHttpOpen finished\n");
    return result;
}

// Makes sure the target file exists before downloading into it.
bool DownloadScriptFile(const wchar_t* url, const wchar_t* file) {
    if (file == nullptr) {
        return false;
    }
    const std::wstring path = file;
    // A missing file is created through CreateSharedFile in the current user's proxy configuration
    // folder. The check is then repeated, because creation may fail.
    if (!PathExists(path)) {
        ::DeleteFileW(file);
        CreateSharedFile(GetCurrentUserProxyConfDir(0), path, L"CBrowserProxySetting::OnSave: ",
                         false);
    }
    if (!PathExists(path)) {
        ORVEL_LOG(LOG_WARNING, L"File %s is not exist, return false\n", file);
        return false;
    }
    // A null url is rejected inside DownloadByWinHttpOpen.
    if (!DownloadByWinHttpOpen(url, file)) {
        ORVEL_LOG(LOG_WARNING, L"DownloadByWinHttpOpen failed\n");
        return false;
    }
    return true;
}
