#include "common/Loglib.h"

#include <windows.h>
#include <aclapi.h>
#include <psapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>

#include "common/Handle.h"
#include "common/LogShared.h"
#include "common/OSVersion.h"

namespace {

using Loglib::SharedSection;

constexpr unsigned kMaxMessageChars = Loglib::kMessageChars - 1;
// A line may wait this long for the file gate and for the day's file together.
constexpr DWORD kLineWaitMs = 1000;
constexpr DWORD kOpenRetryMs = 1;
constexpr DWORD kSlotWaitMs = 1000;
constexpr DWORD kCollectorReadyWaitMs = 100;
// Room for everything a line carries before its message: the time, ids, module and level names,
// the source file's base name, the line number and the executable's base name.
constexpr size_t kLineHeadChars = 1024;
// A message's line feeds each become two characters.
constexpr size_t kLineChars = kLineHeadChars + 2 * kMaxMessageChars + 1;
// "YYYY-MM-DD.txt" and its terminating zero, with room to spare.
constexpr size_t kDayFileChars = 32;
constexpr unsigned kFlagFile = 0x01;
constexpr unsigned kFlagCollector = 0x10;

const wchar_t* const kLevelNames[] = {L"OFF", L"ERROR", L"WARNING", L"INFO"};

struct LoggerState {
    std::atomic<bool> initialised{false};
    unsigned moduleId = 0;
    DWORD integrity = Loglib::kIntegrityHigh;
    std::wstring folder;
    std::wstring exeName;  // the process executable's base name, read once at LogInit
    std::unique_ptr<wchar_t[]> message;
    // The line as it goes to the file, and the day's file path (the folder, then room for the
    // file name): made once at LogInit, so that a line needs no heap work.
    std::unique_ptr<wchar_t[]> lineText;
    std::unique_ptr<wchar_t[]> dayPath;
    wchar_t sourceFile[Loglib::kPathChars] = {};
    unsigned line = 0;
    unsigned level = 0;
    unsigned flags = 0;
    std::atomic<bool> collectorSeen{false};
    HANDLE section = nullptr;
    SharedSection* view = nullptr;
    HANDLE sectionReady = nullptr;
    // The file gate of this integrity level, held from the first line on (see GateOpen).
    HANDLE fileGate = nullptr;
};

LoggerState g_log;
// Held by LogInit, LogRelease and the deferred start. Recursive: a line the start logs itself
// comes back on the same thread.
CriticalSection g_initLock;
// The module LogStartFromRegistry asked to start on the first line (0: none); read without a
// lock by every log call while the logger is off.
std::atomic<unsigned> g_pendingModule{0};
// The folder a test asked for (empty: the real one); read and written under g_initLock.
std::wstring g_folderOverride;
// True while this thread (the holder of g_initLock) runs the deferred start.
bool g_starting = false;
// Held from a successful LogTest to LogLeave, and by LogRelease while it tears the logger down.
// It lives as long as the process so that a thread still inside a call never meets a deleted
// lock.
CriticalSection g_recordLock;

// Copies src into a fixed field of `count` characters, always terminated.
void CopyField(wchar_t* dst, size_t count, const wchar_t* src) {
    if (count == 0) {
        return;
    }
    size_t n = src ? wcsnlen(src, count - 1) : 0;
    if (n) {
        wmemcpy(dst, src, n);
    }
    dst[n] = L'\0';
}

}  // namespace

DWORD Loglib::CurrentProcessIntegrity() {
    if (GetOSVersionCode() < 4) {
        return Loglib::kIntegrityHigh;
    }
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
        return Loglib::kIntegrityLow;
    }
    UniqueHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) {
        return Loglib::kIntegrityLow;
    }
    std::unique_ptr<BYTE[]> buffer(new BYTE[size]);
    if (!GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.get(), size, &size)) {
        return Loglib::kIntegrityLow;
    }
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(buffer.get())->Label.Sid;
    UCHAR count = *GetSidSubAuthorityCount(sid);
    return count ? *GetSidSubAuthority(sid, count - 1u) : Loglib::kIntegrityLow;
}

namespace {

// Opens a newly created object to every integrity level: null DACL and, where the system has
// integrity levels, the low mandatory label.
void OpenToEveryone(HANDLE object) {
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION;
    if (GetOSVersionCode() >= 4) {
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"S:(ML;;NW;;;LW)", SDDL_REVISION_1, &descriptor, nullptr) &&
            GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted) && present) {
            what |= LABEL_SECURITY_INFORMATION;
        }
    }
    SetSecurityInfo(object, SE_KERNEL_OBJECT, what, nullptr, nullptr, nullptr,
                    (what & LABEL_SECURITY_INFORMATION) ? sacl : nullptr);
    if (descriptor) {
        LocalFree(descriptor);
    }
}

bool OpenSharedSection(const Loglib::ObjectNames& names) {
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(SharedSection), names.section);
    if (!section) {
        return false;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (created) {
        OpenToEveryone(section);
    }
    auto* view = static_cast<SharedSection*>(
        MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedSection)));
    if (!view) {
        CloseHandle(section);
        return false;
    }
    if (created) {
        memcpy(view->modules, Loglib::kBuiltinModules, sizeof(Loglib::kBuiltinModules));
    }
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, names.sectionReady);
    if (!ready) {
        UnmapViewOfFile(view);
        CloseHandle(section);
        return false;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        OpenToEveryone(ready);
    }
    SetEvent(ready);
    g_log.section = section;
    g_log.view = view;
    g_log.sectionReady = ready;
    return true;
}

using SHGetKnownFolderPathFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);

// The per-user low-integrity application data folder, or empty when unavailable.
std::wstring LocalAppDataLow() {
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell) {
        return std::wstring();
    }
    std::wstring result;
    auto getKnownFolderPath = reinterpret_cast<SHGetKnownFolderPathFn>(
        reinterpret_cast<void*>(GetProcAddress(shell, "SHGetKnownFolderPath")));
    static const GUID kLocalAppDataLow = {
        0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};
    PWSTR path = nullptr;
    if (getKnownFolderPath && SUCCEEDED(getKnownFolderPath(kLocalAppDataLow, 0, nullptr, &path))) {
        result = path;
    }
    if (path) {
        CoTaskMemFree(path);
    }
    FreeLibrary(shell);
    return result;
}

std::wstring LogFolderFor(DWORD integrity) {
    std::wstring base;
    if (integrity == Loglib::kIntegrityLow) {
        base = LocalAppDataLow();
    }
    if (base.empty()) {
        wchar_t common[MAX_PATH] = {};
        HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common);
        if (FAILED(hr)) {
            ORVEL_LOG(LOG_WARNING, L"log lib: Get AllUser APP data folder failed. Error = 0x%x\n",
                      static_cast<unsigned>(hr));
            return std::wstring();
        }
        base = common;
    }
    return base + L"\\" + L"VPN" + L"\\Log" + L"\\";
}

const wchar_t* BaseName(const wchar_t* path) {
    const wchar_t* base = path;
    for (const wchar_t* p = path; *p; ++p) {
        if (*p == L'\\' || *p == L'/') {
            base = p + 1;
        }
    }
    return base;
}

std::wstring ExecutableBaseName() {
    wchar_t name[MAX_PATH] = {};
    if (GetModuleBaseNameW(GetCurrentProcess(), nullptr, name, MAX_PATH) == 0) {
        return L"Unknown Moudle";
    }
    return name;
}

// Builds the line for the current record into g_log.lineText; its length in characters.
size_t BuildLine(const SYSTEMTIME& now) {
    wchar_t* out = g_log.lineText.get();
    const Loglib::ModuleEntry& module = g_log.view->modules[g_log.moduleId];
    int head = _snwprintf(
        out, kLineHeadChars,
        L"%02u/%02u/%02u %02u:%02u:%02u.%03u P-%u: T-%u: %.*s: (%s): %s:%u  <%s> ", now.wMonth,
        now.wDay, now.wYear % 100, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
        static_cast<unsigned>(GetCurrentProcessId()), static_cast<unsigned>(GetCurrentThreadId()),
        static_cast<int>(wcsnlen(module.name, Loglib::kModuleNameChars)), module.name,
        kLevelNames[g_log.level <= 3 ? g_log.level : 0], BaseName(g_log.sourceFile), g_log.line,
        g_log.exeName.c_str());
    // The fields are bounded (259 characters of source file, MAX_PATH of executable name), so
    // the head always fits; were it ever cut, the line would carry it as far as it goes.
    size_t length = head < 0 ? kLineHeadChars : static_cast<size_t>(head);
    for (const wchar_t* p = g_log.message.get(); *p && length + 2 < kLineChars; ++p) {
        if (*p == L'\n') {
            out[length++] = L'\r';
        }
        out[length++] = *p;
    }
    return length;
}

// Opens the day's file for one line, for appending only: every write lands at the file's end, so
// a line needs no move to the end first. Every logger of the family holds the file, without
// write sharing, only while it appends a line of its own, so a sharing violation is retried
// until the line's time is up.
UniqueHandle OpenDayFile(const wchar_t* path, ULONGLONG lineStart) {
    for (;;) {
        UniqueHandle file(CreateFileW(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file || GetLastError() != ERROR_SHARING_VIOLATION ||
            GetTickCount64() - lineStart >= kLineWaitMs) {
            return file;
        }
        Sleep(kOpenRetryMs);
    }
}

void CloseFileGate() {
    if (g_log.fileGate) {
        CloseHandle(g_log.fileGate);
        g_log.fileGate = nullptr;
    }
}

// The system's query of an event's type and state (EventBasicInformation), null where ntdll
// lacks it.
struct EventBasicInformation {
    int type;  // 0: manual reset (notification), 1: auto reset (synchronisation)
    LONG state;
};
using NtQueryEventFn = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);

NtQueryEventFn NtQueryEventEntry() {
    static const NtQueryEventFn entry = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll ? reinterpret_cast<NtQueryEventFn>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryEvent")))
                     : nullptr;
    }();
    return entry;
}

enum class GatePass {
    Closed,  // the gate stayed closed for the line's wait: skip the line
    Open,    // the gate is open and stays as it is
    Taken,   // an auto-reset gate was taken by the wait: give it back after the line
};

// Passes the file gate of this integrity level (created signalled when no process has it). The
// gate is a manual-reset event: waiting does not change it, so one look at its state tells an
// open gate as surely as a wait, for a cheaper call, and the line leaves it as it found it (a
// program that closes it while a line is written keeps it closed). A closed gate is waited for
// up to the line's time. A gate some program made auto-reset is taken by the wait and given back
// after the line, as a lock.
//
// The handle is kept between lines: creating and closing the named event for every line cost
// two of the few round trips to the system a line needs. A gate that stays closed for a whole
// line's wait is let go of, so that one whose closer has ended without opening it again is made
// afresh (open) once no logger holds it any more, as it would be if no handle were kept. The
// caller holds the record lock.
GatePass PassGate() {
    if (!g_log.fileGate) {
        const Loglib::ObjectNames& names = Loglib::NamesForIntegrity(g_log.integrity);
        g_log.fileGate = CreateEventW(nullptr, TRUE, TRUE, names.fileGate);
        if (!g_log.fileGate) {
            return GatePass::Closed;
        }
    }
    EventBasicInformation gate = {-1, 0};
    const NtQueryEventFn queryEvent = NtQueryEventEntry();
    if (queryEvent && queryEvent(g_log.fileGate, 0, &gate, sizeof(gate), nullptr) >= 0 &&
        gate.type == 0 && gate.state != 0) {
        return GatePass::Open;
    }
    if (WaitForSingleObject(g_log.fileGate, kLineWaitMs) == WAIT_OBJECT_0) {
        return gate.type == 0 ? GatePass::Open : GatePass::Taken;
    }
    CloseFileGate();
    return GatePass::Closed;
}

void WriteToFile() {
    const ULONGLONG lineStart = GetTickCount64();
    const GatePass gate = PassGate();
    if (gate == GatePass::Closed) {
        return;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t* path = g_log.dayPath.get();
    _snwprintf(path + g_log.folder.size(), kDayFileChars, L"%02u-%02u-%02u.txt", now.wYear,
               now.wMonth, now.wDay);
    path[g_log.folder.size() + kDayFileChars - 1] = L'\0';
    {
        UniqueHandle file = OpenDayFile(path, lineStart);
        if (file) {
            const size_t length = BuildLine(now);
            DWORD written = 0;
            WriteFile(file.get(), g_log.lineText.get(),
                      static_cast<DWORD>(length * sizeof(wchar_t)), &written, nullptr);
        }
    }
    if (gate == GatePass::Taken) {
        SetEvent(g_log.fileGate);
    }
}

void SendToCollector() {
    const Loglib::ObjectNames& names = Loglib::NamesForIntegrity(g_log.integrity);
    UniqueHandle slotFree(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, names.slotFree));
    UniqueHandle dataReady(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, names.dataReady));
    if (!slotFree || !dataReady ||
        WaitForSingleObject(slotFree.get(), kSlotWaitMs) != WAIT_OBJECT_0) {
        return;
    }
    SharedSection* record = g_log.view;
    CopyField(record->sourceFile, Loglib::kPathChars, g_log.sourceFile);
    CopyField(record->message, Loglib::kMessageChars, g_log.message.get());
    CopyField(record->exeName, Loglib::kPathChars, g_log.exeName.c_str());
    record->line = g_log.line;
    record->processId = GetCurrentProcessId();
    record->threadId = GetCurrentThreadId();
    record->moduleId = g_log.moduleId;
    record->level = g_log.level;
    GetLocalTime(&record->time);
    SetEvent(dataReady.get());
}

bool CollectorReady() {
    UniqueHandle running(OpenEventW(SYNCHRONIZE, FALSE, Loglib::kCollectorRunningEvent));
    if (!running) {
        g_log.collectorSeen = false;
        return false;
    }
    if (g_log.collectorSeen) {
        return true;
    }
    const Loglib::ObjectNames& names = Loglib::NamesForIntegrity(g_log.integrity);
    UniqueHandle ready(OpenEventW(SYNCHRONIZE, FALSE, names.collectorReady));
    if (ready && WaitForSingleObject(ready.get(), kCollectorReadyWaitMs) == WAIT_OBJECT_0) {
        g_log.collectorSeen = true;
    }
    return g_log.collectorSeen;
}

// Formats into out (kMessageChars characters) with the platform's own printf rules (a wide %s
// takes a wide string); false, with nothing written, when the text needs more than 4095.
template <typename Char>
bool FormatWithinLimit(Char* out, const Char* format, va_list args,
                       int (*count)(const Char*, va_list),
                       int (*print)(Char*, size_t, const Char*, va_list)) {
    va_list counting;
    va_copy(counting, args);
    const int needed = count(format, counting);
    va_end(counting);
    if (needed < 0 || static_cast<unsigned>(needed) > kMaxMessageChars) {
        return false;
    }
    print(out, kMaxMessageChars, format, args);
    out[kMaxMessageChars] = Char();
    return true;
}

// Never throws: log calls stand in destructors and catch-all handlers, and an exception here
// would also skip the caller's LogLeave and leave the lock held. A line that cannot be built is
// dropped like any other failed line.
void Emit() noexcept {
    try {
        if (g_log.flags & kFlagFile) {
            WriteToFile();
        }
        if (g_log.flags & kFlagCollector) {
            SendToCollector();
        }
    } catch (...) {
    }
}

// Frees what a start made, as far as it got; the caller holds g_initLock and the logger is not
// (or no longer) initialised.
void FreeLoggerState() {
    g_log.message.reset();
    g_log.lineText.reset();
    g_log.dayPath.reset();
    if (g_log.view) {
        UnmapViewOfFile(g_log.view);
        g_log.view = nullptr;
    }
    if (g_log.section) {
        CloseHandle(g_log.section);
        g_log.section = nullptr;
    }
    if (g_log.sectionReady) {
        CloseHandle(g_log.sectionReady);
        g_log.sectionReady = nullptr;
    }
    CloseFileGate();
    g_log.folder.clear();
    g_log.exeName.clear();
}

// LogInit's work; the caller holds g_initLock.
int InitialiseLocked(unsigned moduleId) {
    if (g_log.initialised) {
        return 1;
    }
    // The module table has 18 entries (ids 0 to 17); a larger id has no level to read.
    if (moduleId < 1 || moduleId >= Loglib::kModuleCount) {
        return 0;
    }
    g_log.integrity = Loglib::CurrentProcessIntegrity();
    if (!OpenSharedSection(Loglib::NamesForIntegrity(g_log.integrity))) {
        return 0;
    }
    g_log.message.reset(new wchar_t[Loglib::kMessageChars]());
    g_log.moduleId = moduleId;
    g_log.folder = g_folderOverride.empty() ? LogFolderFor(g_log.integrity) : g_folderOverride;
    g_log.exeName = ExecutableBaseName();
    g_log.lineText.reset(new wchar_t[kLineChars]);
    g_log.dayPath.reset(new wchar_t[g_log.folder.size() + kDayFileChars]());
    wmemcpy(g_log.dayPath.get(), g_log.folder.data(), g_log.folder.size());
    if (!g_log.folder.empty()) {
        SHPathPrepareForWriteW(nullptr, nullptr, g_log.folder.c_str(), SHPPFW_DIRCREATE);
    }
    g_log.collectorSeen = false;
    g_log.initialised = true;
    return 1;
}

// Initialises under g_initLock; a line the start logs itself (on this thread) finds g_starting
// set and is not written, rather than starting the logger a second time. Never throws: the first
// log line, which may run the start, can stand in a destructor.
int StartLocked(unsigned moduleId) noexcept {
    if (g_starting) {
        return 0;
    }
    g_starting = true;
    int result = 0;
    try {
        result = InitialiseLocked(moduleId);
    } catch (...) {
        FreeLoggerState();
    }
    g_starting = false;
    return result;
}

// Runs the start LogStartFromRegistry left for the first line, once; true when the logger is
// initialised afterwards. A line from another thread waits for a start in progress.
bool StartPendingLogger() noexcept {
    if (g_pendingModule == 0) {
        // Either nothing is pending or another thread has just finished the start (it sets
        // initialised before it clears the pending module).
        return g_log.initialised;
    }
    std::lock_guard<CriticalSection> guard(g_initLock);
    const unsigned moduleId = g_pendingModule;
    if (moduleId != 0 && !g_starting) {
        StartLocked(moduleId);
        g_pendingModule = 0;
    }
    return g_log.initialised;
}

}  // namespace

int LogInit(unsigned moduleId) {
    std::lock_guard<CriticalSection> guard(g_initLock);
    return StartLocked(moduleId);
}

int LogTest(unsigned level, const wchar_t* sourceFile, unsigned line) {
    if (!g_log.initialised && !StartPendingLogger()) {
        return 0;
    }
    unsigned configured = 0;
    {
        std::lock_guard<CriticalSection> guard(g_recordLock);
        if (!g_log.initialised) {
            return 0;
        }
        configured = g_log.view->modules[g_log.moduleId].level;
    }
    if (configured < level) {
        return 0;
    }
    unsigned flags = 0;
    if (CollectorReady() && configured >= level) {
        flags |= kFlagCollector;
    }
    if (level >= 1 && level <= 3) {
        flags |= kFlagFile;
    }
    if (flags == 0) {
        return 0;
    }
    g_recordLock.lock();
    if (!g_log.initialised) {
        g_recordLock.unlock();
        return 0;
    }
    g_log.flags = flags;
    CopyField(g_log.sourceFile, Loglib::kPathChars, sourceFile);
    g_log.line = line;
    g_log.level = level;
    return 1;
}

void LogPrint(const wchar_t* format, ...) {
    if (!g_log.initialised || !format) {
        return;
    }
    wchar_t* buffer = g_log.message.get();
    wmemset(buffer, 0, Loglib::kMessageChars);
    va_list args;
    va_start(args, format);
    if (FormatWithinLimit(buffer, format, args, _vscwprintf, _vsnwprintf)) {
        Emit();
    }
    va_end(args);
}

void LogPrintA(const char* format, ...) {
    if (!g_log.initialised || !format) {
        return;
    }
    wchar_t* buffer = g_log.message.get();
    wmemset(buffer, 0, Loglib::kMessageChars);
    char narrow[Loglib::kMessageChars] = {};
    va_list args;
    va_start(args, format);
    if (FormatWithinLimit(narrow, format, args, _vscprintf, _vsnprintf) &&
        MultiByteToWideChar(CP_ACP, 0, narrow, -1, buffer, Loglib::kMessageChars) > 0) {
        buffer[kMaxMessageChars] = L'\0';
        Emit();
    }
    va_end(args);
}

void LogLeave() {
    if (g_log.initialised) {
        g_recordLock.unlock();
    }
}

void LogRelease() {
    std::lock_guard<CriticalSection> guard(g_initLock);
    // A logger that never logged has nothing to take down and no longer starts.
    g_pendingModule = 0;
    if (!g_log.initialised) {
        return;
    }
    // Waits for a record in progress on another thread, then takes everything down.
    std::lock_guard<CriticalSection> record(g_recordLock);
    g_log.initialised = false;
    FreeLoggerState();
}

void LogStartFromRegistry() {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    if (SHGetValueW(HKEY_CURRENT_USER, L"Software\\VPN\\SessionManagement", L"Log", &type, &value,
                    &size) == ERROR_SUCCESS &&
        type == REG_DWORD && value >= 1) {
        // The start itself waits for the first line: it loads a library and creates kernel
        // objects, which a DLL entry point must not do under the loader lock.
        g_pendingModule = kLogModuleId;
    }
}

const wchar_t* LogFolder() {
    return g_log.initialised ? g_log.folder.c_str() : L"";
}

void Loglib::SetFolderOverride(const wchar_t* folder) {
    std::lock_guard<CriticalSection> guard(g_initLock);
    g_folderOverride = folder ? folder : L"";
}
