// Finds the proxy for the gateway from an automatic proxy script. A stored answer in Proxy.ini is
// used first. Otherwise either a helper program evaluates the script while this process waits on a
// named event, or the script is fetched into a temporary file and run in jsproxy.dll with this
// file's name-resolution callbacks. ClassifyScriptAnswer turns the engine's answer into a host, a
// port and a SOCKS mark. Script downloads run on a thread of their own, bounded in time and size,
// and HandleCOMService launches the helper for this and other commands through ShellExecuteExW.
#define ORVEL_LOG_FILE L"CommonFunction.cpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "proxy/ProxyScript.h"

#include <shellapi.h>
#include <urlmon.h>
#include <wininet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/BoundedCopy.h"
#include "common/Handle.h"
#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/Utility.h"
#include "proxy/ProxyIniFile.h"
#include "proxy/ProxyText.h"
#include "socket/SocketFunctions.h"

// EvaluateThroughHelper waits on this event after launching the saveproxy command. It is created
// with open security where possible, so that processes at other integrity levels can open it.
const wchar_t kSaveProxyEventName[] = L"Global\\{5D1FCC03-950B-4327-8CB7-4BF229ABB286}";

namespace {

// After this wait the stored answer is read whether or not the event came.
constexpr DWORD kHelperAnswerWaitMs = 30000;
// The longest HandleCOMService waits for a helper it does not launch with noWait.
constexpr DWORD kHelperExitWaitMs = 300000;
constexpr int kNotEnoughMemory = 8;        // EAI_MEMORY / ERROR_NOT_ENOUGH_MEMORY
constexpr DWORD kNameNotResolved = 12007;  // ERROR_INTERNET_NAME_NOT_RESOLVED
constexpr DWORD kInternalError = 12004;    // ERROR_INTERNET_INTERNAL_ERROR
// Size of the buffers that hold host names and resolved address text.
constexpr DWORD kHostNameBufferSize = 32767;

// ---- script-engine callbacks ----

DWORD WINAPI ResolveHostName(LPSTR host, LPSTR buffer, LPDWORD size) {
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    int error = OrvelSocket::ResolveNames(host, hints, &result);
    if (error == 0) {
        OrvelSocket::ReleaseNames(result);
        const size_t length = std::strlen(host);
        if (*size >= length + 1) {
            std::memcpy(buffer, host, length + 1);
            return ERROR_SUCCESS;
        }
        *size = static_cast<DWORD>(length + 1);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // A text that is not a literal fails here with WSAHOST_NOT_FOUND, and only that case goes on
    // to a name lookup. Every other error maps to out-of-memory or name-not-resolved.
    if (error != WSAHOST_NOT_FOUND) {
        return error == kNotEnoughMemory ? kNotEnoughMemory : kNameNotResolved;
    }
    hints.ai_flags = 0;
    error = OrvelSocket::ResolveNames(host, hints, &result);
    if (error != 0) {
        return error == kNotEnoughMemory ? kNotEnoughMemory : kNameNotResolved;
    }
    DWORD status = kNameNotResolved;
    // Only the first IPv4 entry is tried and IPv6 entries are skipped. If getnameinfo fails on it,
    // for example because the buffer is too small, the result is name-not-resolved.
    for (const addrinfo* a = result; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            if (::getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), buffer, *size,
                              nullptr, 0, NI_NUMERICHOST) == 0) {
                status = ERROR_SUCCESS;
            }
            break;
        }
    }
    OrvelSocket::ReleaseNames(result);
    return status;
}

// This engine callback is true when the host is a literal or resolves to an IPv4 address. The
// address text itself is discarded.
BOOL WINAPI IsResolvable(LPSTR host) {
    std::vector<char> buffer(kHostNameBufferSize, '\0');
    DWORD size = kHostNameBufferSize;
    return ResolveHostName(host, buffer.data(), &size) == ERROR_SUCCESS;
}

// This engine callback resolves this machine's own host name to its first IPv4 address as text,
// with the caller's buffer and size rules.
DWORD WINAPI GetIPAddress(LPSTR buffer, LPDWORD size) {
    std::vector<char> name(kHostNameBufferSize, '\0');
    if (::gethostname(name.data(), static_cast<int>(kHostNameBufferSize)) != 0) {
        return kInternalError;
    }
    return ResolveHostName(name.data(), buffer, size);
}

BOOL WINAPI IsInNet(LPSTR address, LPSTR network, LPSTR mask) {
    const unsigned long a = ::inet_addr(address);
    const unsigned long n = ::inet_addr(network);
    const unsigned long m = ::inet_addr(mask);
    if (a == INADDR_NONE || n == INADDR_NONE) {
        return FALSE;
    }
    return n == (a & m);
}

// This table has static storage, so the pointer each evaluation hands to the engine stays valid.
const AutoProxyHelperVtbl kEngineCallbacks = {&IsResolvable, &GetIPAddress, &ResolveHostName,
                                              &IsInNet};

// ---- small owners ----

class Library {
public:
    // Owns one LoadLibraryW reference. get() is null when the load failed, and then nothing is
    // freed.
    explicit Library(const wchar_t* name) : module_(::LoadLibraryW(name)) {}
    ~Library() {
        if (module_) {
            ::FreeLibrary(module_);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

class WinsockScope {
public:
    WinsockScope() {
        WSADATA data;
        // WSACleanup runs only after a successful WSAStartup, which keeps the two balanced.
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockScope() {
        if (started_) {
            ::WSACleanup();
        }
    }
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;

private:
    bool started_ = false;
};

// The downloaded script's temporary file, deleted on every way out.
class TempScriptFile {
public:
    TempScriptFile() {
        char folder[MAX_PATH + 1] = {};
        const DWORD length = ::GetTempPathA(MAX_PATH, folder);
        // GetTempFileNameA creates an empty file to reserve a unique name, and that file is
        // deleted at once so that Exists later tells whether the fetch produced a file. On failure
        // the path is empty and the destructor deletes nothing.
        if (length > 0 && length < MAX_PATH && ::GetTempFileNameA(folder, "pro", 0, path_)) {
            ::DeleteFileA(path_);
        } else {
            path_[0] = '\0';
        }
    }
    ~TempScriptFile() {
        if (path_[0] != '\0') {
            ::DeleteFileA(path_);
        }
    }
    TempScriptFile(const TempScriptFile&) = delete;
    TempScriptFile& operator=(const TempScriptFile&) = delete;
    char* path() { return path_; }
    bool Exists() const { return ::GetFileAttributesA(path_) != INVALID_FILE_ATTRIBUTES; }

private:
    char path_[MAX_PATH] = {};
};

// ---- steps of ParseProxyAndSet ----

// The answer stored in Proxy.ini of kind 0. True (with host and port filled) when
// "Proxy_Script_Running" is 1, whatever the values are.
bool ReadStoredAnswer(char* host, uint16_t* port) {
    // A missing file, or a running flag other than 1, means there is no stored answer, and the
    // caller goes on to evaluate the script.
    const std::wstring path = ProxyIniPath(0);
    if (!PathExists(path)) {
        return false;
    }
    ORVEL_LOG(LOG_WARNING, L"ParseProxyHostAndPortForURL: file %s exist.\n", path.c_str());
    INIFile ini(path);
    const int running = ini.GetInt(kOutsideProxySection, ProxyIniKey::kScriptRunning, 0);
    ORVEL_LOG(LOG_INFO, L"ParseProxyHostAndPortForURL:  proxy script running is %d\n", running);
    if (running != 1) {
        return false;
    }
    wchar_t storedHost[261] = {};
    wchar_t storedPort[261] = {};
    ini.GetString(kOutsideProxySection, ProxyIniKey::kSslHost, storedHost, 260, L"");
    ini.GetString(kOutsideProxySection, ProxyIniKey::kSslPort, storedPort, 260, L"");
    // The host is converted with the thread's code page and cut to kProxyHostSize.
    CopyBounded(host, kProxyHostSize,
                WideToMultiByteString(std::wstring(storedHost), CP_THREAD_ACP).c_str());
    // A stored port that does not fit in 16 bits names no proxy: it is never cut short.
    const std::string portText = WideToMultiByteString(std::wstring(storedPort), CP_ACP);
    // An empty host gives port 0 without the port text being read. Otherwise leading blanks and
    // tabs are skipped before ReadProxyPort, so " 8080" reads as 8080.
    if (host[0] == '\0') {
        *port = 0;
    } else if (!ReadProxyPort(portText.c_str() + std::strspn(portText.c_str(), " \t"), port)) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyHostAndPortForURL: stored port %s refused\n",
                   portText.c_str());
        host[0] = '\0';
        *port = 0;
    }
    ORVEL_LOGA(LOG_INFO, "ParseProxyHostAndPortForURL: find %s:%d\n", host, *port);
    // Returns true even when the host ended empty, so a stored empty answer still prevents a new
    // evaluation.
    return true;
}

// Lets the helper program evaluate the script and store its answer in Proxy.ini.
bool EvaluateThroughHelper(const char* scriptURL, const char* gatewayHost, char* host,
                           uint16_t* port) {
    ORVEL_LOG(LOG_INFO,
              L"ParseProxyHostAndPortForURL: i am com server, i will call ZIZEvev.exe to parse "
              L"proxy info\n");
    SECURITY_ATTRIBUTES attributes = {};
    SECURITY_DESCRIPTOR descriptor = {};
    const bool open = GetLowSecurityAttributes(&attributes, &descriptor);
    // The auto-reset event exists before the helper is launched, so a signal sent before the wait
    // starts stays pending and is not lost.
    UniqueHandle event(
        ::CreateEventW(open ? &attributes : nullptr, FALSE, FALSE, kSaveProxyEventName));
    if (!event) {
        ORVEL_LOG(LOG_WARNING, L"SleepWithMessageLoop: hEvent is NULL, error is %d\n",
                  ::GetLastError());
        return false;
    }
    const std::wstring url = MultiByteToWideString(std::string(scriptURL), CP_ACP);
    const std::wstring gateway = MultiByteToWideString(std::string(gatewayHost), CP_ACP);
    // The helper receives the quoted script URL and the gateway host (see HelperParameters). With
    // noWait the process is not waited on; only the event is.
    if (!HandleCOMService(url.c_str(), L"saveproxy", gateway.c_str(), false, 0, L"", true, 0, 0,
                          L"", 0, L"", L"", L"")) {
        ORVEL_LOG(LOG_ERROR, L"DetectVPNAndInstall: install DUZIrevoviRuvudev failed\n");
        return false;
    }
    ::WaitForSingleObject(event.get(), kHelperAnswerWaitMs);
    ORVEL_LOG(LOG_INFO, L"i receive the event save proxy info finished\n");
    // The wait result is ignored. After a timeout the stored answer is read anyway, and true is
    // returned even when nothing was stored, which leaves host and port as the caller had them.
    ReadStoredAnswer(host, port);
    return true;
}

// Keeps a copy of the fetched script as ProxyAuto.pac, which OnClear removes. A failed copy is
// only logged.
void CopyToProxyAutoPac(const char* tempFile) {
    const std::wstring source = MultiByteToWideString(std::string(tempFile), CP_ACP);
    const std::wstring target = ProxyAutoPacPath();
    if (::CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        ORVEL_LOG(LOG_INFO, L"copy file %s to %s success\n", source.c_str(), target.c_str());
    } else {
        ORVEL_LOG(LOG_INFO, L"copy file %s to %s failed,error:%d\n", source.c_str(), target.c_str(),
                  ::GetLastError());
    }
}

// Aborts a URL download once it passes its size cap or its abort flag is raised.
class BoundedDownloadCallback : public IBindStatusCallback {
public:
    BoundedDownloadCallback(size_t maxBytes, std::atomic<bool>* abort)
        : maxBytes_(maxBytes), abort_(abort) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IBindStatusCallback) {
            *out = static_cast<IBindStatusCallback*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on its download thread's stack: the count only keeps COM's rules.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetPriority(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnProgress(ULONG progress, ULONG, ULONG, LPCWSTR) override {
        // progress is the byte count so far. The download is aborted past maxBytes or once the
        // caller raised abort, but tooLarge_ records only the size case, so an abort after a
        // timeout is not reported as too large.
        if (abort_->load() || progress > maxBytes_) {
            tooLarge_ = tooLarge_ || progress > maxBytes_;
            return E_ABORT;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD*, BINDINFO*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) override {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown*) override { return S_OK; }
    bool tooLarge() const { return tooLarge_; }

private:
    size_t maxBytes_;
    std::atomic<bool>* abort_;
    // Starts at 1 for the stack owner, so no Release ever reaches 0 while COM holds references.
    std::atomic<ULONG> references_{1};
    bool tooLarge_ = false;
};

// One URL download on a thread of its own, so that the caller can stop waiting at its deadline
// even when the server says nothing. The thread owns this state with the caller; a download the
// caller gave up on deletes its file when it ends.
struct UrlDownload {
    // url and file are copies, so the thread never reads the caller's buffers after
    // DownloadScriptByUrl returns. file is the ".part" name.
    std::string url;
    std::string file;
    size_t maxBytes = 0;
    // Raised by the caller at its deadline, and read both by the callback and by the thread at its
    // end.
    std::atomic<bool> abort{false};
    // E_PENDING until the thread stores its result, just before done is set.
    std::atomic<HRESULT> result{E_PENDING};
    // Manual-reset event, set once by the thread.
    UniqueHandle done;
};

DWORD WINAPI RunUrlDownload(void* parameter) {
    std::shared_ptr<UrlDownload>* owner = static_cast<std::shared_ptr<UrlDownload>*>(parameter);
    // Takes its own reference and frees the heap copy the creator passed, so the state lives until
    // both sides are done with it.
    std::shared_ptr<UrlDownload> download = *owner;
    delete owner;
    // URLDownloadToFileA needs COM on this thread. SUCCEEDED covers S_FALSE too, so CoUninitialize
    // balances every successful initialization.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    BoundedDownloadCallback callback(download->maxBytes, &download->abort);
    HRESULT hr =
        ::URLDownloadToFileA(nullptr, download->url.c_str(), download->file.c_str(), 0, &callback);
    // A download that finished while past the cap still counts as aborted.
    if (SUCCEEDED(hr) && callback.tooLarge()) {
        hr = E_ABORT;
    }
    if (SUCCEEDED(com)) {
        ::CoUninitialize();
    }
    // A failed download, or one the caller gave up on, leaves no .part file behind.
    if (FAILED(hr) || download->abort.load()) {
        ::DeleteFileA(download->file.c_str());
    }
    // The result is stored before the event is set, so the waiter reads the final value.
    download->result = hr;
    ::SetEvent(download->done.get());
    return 0;
}

// Keeps this module loaded while a download thread runs and lets the thread unload it at its end.
DWORD WINAPI RunUrlDownloadHoldingModule(void* parameter) {
    // The module reference taken from RunUrlDownload's address keeps this module mapped even when
    // its last other reference is dropped while the thread runs. FreeLibraryAndExitThread releases
    // it and ends the thread in one step, so no code of the module runs after the unload.
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&RunUrlDownload), &self);
    RunUrlDownload(parameter);
    ::FreeLibraryAndExitThread(self, 0);
    return 0;
}

}  // namespace

// Waits up to timeLimitMs for the download thread. On timeout it raises abort and returns
// ERROR_TIMEOUT as an HRESULT, and the thread finishes on its own. On success the .part file
// replaces file, so file only ever holds a complete download: "C:\T\pro1.tmp" is first written as
// "C:\T\pro1.tmp.part".
HRESULT DownloadScriptByUrl(const char* url, const char* file, DWORD timeLimitMs, size_t maxBytes) {
    auto download = std::make_shared<UrlDownload>();
    download->url = url;
    // The thread writes a file of its own: one given up on never touches the caller's.
    download->file = std::string(file) + ".part";
    download->maxBytes = maxBytes;
    download->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!download->done) {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    // The heap copy hands one reference to the thread. It is deleted here only when the thread
    // could not be created.
    auto* owner = new std::shared_ptr<UrlDownload>(download);
    HANDLE thread = ::CreateThread(nullptr, 0, &RunUrlDownloadHoldingModule, owner, 0, nullptr);
    if (thread == nullptr) {
        delete owner;
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    ::CloseHandle(thread);
    if (::WaitForSingleObject(download->done.get(), timeLimitMs) != WAIT_OBJECT_0) {
        download->abort = true;
        ORVEL_LOGA(LOG_WARNING,
                   "ParseProxyAndSet: script download took longer than %u ms, given up\n",
                   static_cast<unsigned>(timeLimitMs));
        return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    const HRESULT hr = download->result.load();
    // The abort flag is raised only on the timeout path, which has already returned, so E_ABORT
    // here is reported as the size cap.
    if (hr == E_ABORT) {
        ORVEL_LOGA(LOG_WARNING, "ParseProxyAndSet: script larger than %u bytes, download stopped\n",
                   static_cast<unsigned>(maxBytes));
        return hr;
    }
    if (SUCCEEDED(hr) && !::MoveFileExA(download->file.c_str(), file, MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = ::GetLastError();
        ::DeleteFileA(download->file.c_str());
        return HRESULT_FROM_WIN32(error);
    }
    return hr;
}

namespace {

// Brings the script at scriptURL into tempFile: by URL download, by WinHTTP for http URLs,
// else by copying it as a local path. False only when the WinHTTP fallback failed.
bool FetchScript(const char* scriptURL, const char* tempFile) {
    ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: script is being download to %s.\n", tempFile);
    const HRESULT hr =
        DownloadScriptByUrl(scriptURL, tempFile, kMaxScriptDownloadMs, kMaxScriptBytes);
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT) || hr == E_ABORT) {
        return false;  // the bounds hold for the whole fetch: no second road after them
    }
    if (SUCCEEDED(hr)) {
        ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: script downloaded.\n");
        CopyToProxyAutoPac(tempFile);
        return true;
    }
    ORVEL_LOGA(LOG_INFO,
               "ParseProxyAndSet: script %s is not downloaded by URLDownloadToFileA, hr(0x%x).\n",
               scriptURL, static_cast<unsigned>(hr));
    if (std::strstr(scriptURL, "http://") != nullptr) {
        const std::wstring url = MultiByteToWideString(std::string(scriptURL), CP_ACP);
        const std::wstring file = MultiByteToWideString(std::string(tempFile), CP_ACP);
        if (!DownloadScriptFile(url.c_str(), file.c_str())) {
            ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: script %s is not downloaded by WinHttpOpen\n",
                       scriptURL);
            return false;
        }
        CopyToProxyAutoPac(tempFile);
        return true;
    }
    std::string localPath = scriptURL;
    const char* afterScheme = std::strstr(scriptURL, "file://");
    if (afterScheme != nullptr) {
        localPath.assign(afterScheme + 7, strnlen(afterScheme + 7, MAX_PATH));
        for (char& c : localPath) {
            c = c == '/' ? '\\' : c;
        }
        ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: non-URL script transformed '%s'.\n",
                   localPath.c_str());
    }
    if (::CopyFileA(localPath.c_str(), tempFile, FALSE)) {
        ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: script was copied.\n");
    } else {
        ORVEL_LOGA(LOG_WARNING, "ParseProxyAndSet: failed to copy script %s to %s (%d).\n",
                   localPath.c_str(), tempFile, static_cast<int>(::GetLastError()));
    }
    // Returns true even when the copy failed. The caller then finds no file through Exists,
    // because the reserved name was deleted.
    return true;
}

// The engine keeps one script per process: evaluations from different threads take turns.
CriticalSection& EngineLock() {
    // Created on first use, with thread-safe static initialization, and never destroyed, so no
    // order of destruction at exit can remove it.
    static CriticalSection* lock = new CriticalSection();
    return *lock;
}

// Downloads the script and runs it in the platform's script engine for gatewayHost.
bool EvaluateInProcess(const char* scriptURL, const char* gatewayHost, char* host, uint16_t* port,
                       uint8_t* socksMark) {
    // The lock covers loading, initialization and the query, because each evaluation loads
    // jsproxy.dll afresh, gives it a new script and releases it.
    std::lock_guard<CriticalSection> hold(EngineLock());
    Library engine(L"jsproxy.dll");
    if (!engine.get()) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyAndSet: failed to load jsproxy.dll: %d\n",
                   static_cast<int>(::GetLastError()));
        return false;
    }
    // Looked up after every load: the library is released at the end of each evaluation.
    const auto initialize = reinterpret_cast<pfnInternetInitializeAutoProxyDll>(
        reinterpret_cast<void*>(::GetProcAddress(engine.get(), "InternetInitializeAutoProxyDll")));
    const auto getProxyInfo = reinterpret_cast<pfnInternetGetProxyInfo>(
        reinterpret_cast<void*>(::GetProcAddress(engine.get(), "InternetGetProxyInfo")));
    if (!initialize || !getProxyInfo) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyAndSet: failed in GetProcAddress: %d\n",
                   static_cast<int>(::GetLastError()));
        return false;
    }

    TempScriptFile temp;
    if (!FetchScript(scriptURL, temp.path())) {
        return false;
    }
    if (!temp.Exists()) {
        ORVEL_LOGA(LOG_WARNING, "File %s is not exist\n", temp.path());
        return false;
    }
    // Winsock is started for the callbacks, which resolve names while the script runs.
    WinsockScope winsock;
    AutoProxyHelperFunctions callbacks = {&kEngineCallbacks};
    // The engine reads the script from the local temporary file and calls the callback table for
    // the script's name and address functions.
    if (!initialize(0, temp.path(), nullptr, &callbacks, nullptr)) {
        ORVEL_LOGA(LOG_WARNING, "ParseProxyAndSet: failed to init script file '%s', error:%d\n",
                   temp.path(), static_cast<int>(::GetLastError()));
        return false;
    }

    char url[260] = {};
    char urlHost[260] = {};
    std::snprintf(url, sizeof(url), "https://%.251s", gatewayHost);
    CopyBounded(urlHost, gatewayHost);
    ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: url '%s', host '%s'.\n", url, urlHost);
    char* answer = nullptr;
    DWORD answerLength = 0;
    if (!getProxyInfo(url, sizeof(url), urlHost, sizeof(urlHost), &answer, &answerLength)) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyAndSet: failed to execute script file '%s', error:%d.\n",
                   temp.path(), static_cast<int>(::GetLastError()));
        return false;
    }
    // The answer is read up to answerLength or its first NUL, copied, and only then freed with
    // GlobalFree.
    const std::string text = answer ? std::string(answer, strnlen(answer, answerLength)) : "";
    ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: proxy: '%s'. %p %d\n", text.c_str(),
               static_cast<void*>(answer), static_cast<int>(answerLength));
    const bool found = ClassifyScriptAnswer(text, host, port, socksMark);
    if (answer) {
        ::GlobalFree(answer);
    }
    return found;
}

std::wstring OrEmpty(const wchar_t* text) {
    return text ? std::wstring(text) : std::wstring();
}

// The helper program's command line for these arguments (at most 1039 characters).
std::wstring HelperParameters(const wchar_t* argument1, const wchar_t* verb,
                              const wchar_t* argument2, uint16_t number1, const wchar_t* text1,
                              int number2, int number3, const wchar_t* text2, uint16_t number4,
                              const wchar_t* text3, const wchar_t* text4, const wchar_t* text5) {
    const std::wstring verbText = OrEmpty(verb);
    const std::wstring a1 = OrEmpty(argument1);
    const std::wstring a2 = OrEmpty(argument2);
    std::wstring parameters;
    if (ContainsNoCase(verbText, L"saveproxy")) {
        parameters = L"\"" + a1 + L"\" " + a2;
    } else if (ContainsNoCase(verbText, L"remove")) {
        parameters = L" -" + OrEmpty(verb) + L" -" + a1;
    } else {
        parameters = OrEmpty(verb) + L" " + a1 + L" " + a2 + L" " + std::to_wstring(number1) +
                     L" " + OrEmpty(text1) + L" " + std::to_wstring(number2);
        if (number3 != 0) {
            parameters += L" " + std::to_wstring(number3) + L" " + OrEmpty(text2) + L" " +
                          std::to_wstring(number4) + L" " + OrEmpty(text3) + L" " + OrEmpty(text4) +
                          L" " + OrEmpty(text5);
        }
    }
    // Text past 1039 characters is cut rather than refused.
    if (parameters.size() > 1039) {
        parameters.resize(1039);
    }
    return parameters;
}

// The helper program in the system folder, the SysWOW64 folder (64-bit systems) or the active
// user's temporary folder; empty when it is in none of them.
std::wstring FindHelperProgram(const wchar_t* program, const wchar_t* wow64Fallback) {
    // Each folder is tried only when its path fits in MAX_PATH. On 64-bit systems the second path
    // is the Windows folder joined with wow64Fallback.
    wchar_t folder[MAX_PATH] = {};
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const std::wstring path = std::wstring(folder) + L"\\" + program;
        if (PathExists(path)) {
            return path;
        }
    }
    if (Is64BitSystem()) {
        const UINT windowsLength = ::GetWindowsDirectoryW(folder, MAX_PATH);
        if (windowsLength > 0 && windowsLength < MAX_PATH) {
            const std::wstring path = std::wstring(folder) + L"\\" + wow64Fallback;
            if (PathExists(path)) {
                return path;
            }
        }
    }
    const std::wstring temp = GetCurrentUserTempDir();
    if (!temp.empty()) {
        // The temporary folder is joined directly to the program name, with no separator added.
        const std::wstring path = temp + program;
        if (PathExists(path)) {
            return path;
        }
    }
    return std::wstring();
}

}  // namespace

bool ClassifyScriptAnswer(const std::string& answer, char* host, uint16_t* port,
                          uint8_t* socksMark) {
    // A line break in an answer would carry its text into Proxy.ini and a request: the whole
    // answer is refused, not just the entry that holds it.
    if (HasControlCharacter(answer)) {
        ORVEL_LOGA(LOG_ERROR,
                   "ParseProxyAndSet: a control character in the proxy string, refused\n");
        return false;
    }
    // Only the start of the answer decides its type. After "PROXY" or "SOCKS" the rest of the text
    // goes to ParseProxyString, and the size check refuses a bare "PROXY" or "SOCKS".
    if (answer.size() > 5 && answer.compare(0, 5, "PROXY") == 0) {
        ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: PROXY found.\n");
        return ParseProxyString(answer.c_str() + 5, host, port);
    }
    if (answer.size() > 5 && answer.compare(0, 5, "SOCKS") == 0) {
        ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: SOCKS found.\n");
        // socksMark may be null, and then the SOCKS answer is parsed without being marked.
        if (socksMark) {
            *socksMark = 1;
        }
        return ParseProxyString(answer.c_str() + 5, host, port);
    }
    // "DIRECT" anywhere else in the answer means no proxy. Any other text also gives false and is
    // logged as badly formatted.
    if (answer.find("DIRECT") != std::string::npos) {
        ORVEL_LOGA(LOG_INFO, "ParseProxyAndSet: no proxy == direct access.\n");
        return false;
    }
    ORVEL_LOGA(LOG_ERROR, "ParseProxyAndSet: incorrectly formatted proxy string: '%s'.\n",
               answer.c_str());
    return false;
}

bool ParseProxyAndSet(const char* scriptURL, const char* gatewayHost, char* host, uint16_t* port,
                      uint8_t* socksMark, bool comServer) {
    ORVEL_LOGA(LOG_INFO, "ParseProxyHostAndPort: non-URL script.\n");
    // socksMark is optional. The other four pointers are required.
    if (scriptURL == nullptr || gatewayHost == nullptr || host == nullptr || port == nullptr) {
        return false;
    }
    // A stored answer wins over evaluating the script, even an empty one.
    if (ReadStoredAnswer(host, port)) {
        return true;
    }
    // As COM server the helper evaluates the script, and socksMark is never set on that path.
    if (comServer) {
        return EvaluateThroughHelper(scriptURL, gatewayHost, host, port);
    }
    const bool found = EvaluateInProcess(scriptURL, gatewayHost, host, port, socksMark);
    ORVEL_LOGA(LOG_INFO, "ParseProxyHostAndPort: %s\n", found ? "success" : "failed");
    return found;
}

bool HandleCOMService(const wchar_t* argument1, const wchar_t* verb, const wchar_t* argument2,
                      bool runAs, uint16_t number1, const wchar_t* text1, bool noWait, int number2,
                      int number3, const wchar_t* text2, uint16_t number4, const wchar_t* text3,
                      const wchar_t* text4, const wchar_t* text5) {
    const wchar_t* program = L"ZIZEvev.exe";
    const wchar_t* wow64Fallback = L"SysWOW64\\ZIZEvev.exe";
    std::wstring parameters;
    // With both argument2 and text1 empty, the request becomes the other helper's update command
    // whatever the verb is.
    if (OrEmpty(argument2).empty() && OrEmpty(text1).empty()) {
        ORVEL_LOG(LOG_INFO, L"HandleCOMService: Nimbrel do DUZIrevoviRuvudev upgrade.\n");
        parameters = L"-updateNimbrel";
        program = L"NBInit.exe";
        wow64Fallback = L"SysWOW64\\NBInit.exe";
    } else {
        parameters = HelperParameters(argument1, verb, argument2, number1, text1, number2, number3,
                                      text2, number4, text3, text4, text5);
    }
    ORVEL_LOG(LOG_INFO, L"HandleCOMService: parameter is %s\n", parameters.c_str());

    const std::wstring path = FindHelperProgram(program, wow64Fallback);
    if (path.empty()) {
        ORVEL_LOG(LOG_ERROR, L"HandleCOMService: failed, because %s is not exist\n", program);
        return false;
    }
    ORVEL_LOG(LOG_INFO, L"HandleCOMService: %s exist\n", path.c_str());

    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    // SEE_MASK_NOCLOSEPROCESS is asked for only when waiting, so that a process handle exists to
    // wait on. runas asks for elevation.
    info.fMask = noWait ? 0 : SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = runAs ? L"runas" : nullptr;
    info.lpFile = path.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOW;
    if (!::ShellExecuteExW(&info)) {
        ORVEL_LOG(LOG_ERROR, L"HandleCOMService: ShellExecuteEx error %d\n", ::GetLastError());
        return false;
    }
    if (noWait) {
        return true;
    }
    // hProcess can be null even with the mask, and that still counts as success.
    UniqueHandle process(info.hProcess);
    if (!process) {
        ORVEL_LOG(LOG_INFO,
                  L"HandleCOMService: system doesn't give me the process handle to wait\n");
        return true;
    }
    const DWORD waited = ::WaitForSingleObject(process.get(), kHelperExitWaitMs);
    ORVEL_LOG(LOG_INFO, L"HandleCOMService: ShellExecuteEx finished\n");
    // A helper still running after the wait is only logged. True is returned either way, and the
    // exit code is never read.
    if (waited != WAIT_OBJECT_0) {
        ORVEL_LOG(LOG_WARNING, L"HandleCOMService, WaitForSingleObject error %d\n",
                  static_cast<int>(waited));
    }
    return true;
}
