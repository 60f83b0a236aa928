// Layout and kernel-object names shared between the logger and an outside log collector.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace Loglib {

constexpr unsigned kModuleCount = 18;
constexpr unsigned kModuleNameChars = 22;
constexpr unsigned kMessageChars = 4096;  // including the terminating zero
constexpr unsigned kPathChars = 260;

struct ModuleEntry {
    wchar_t name[kModuleNameChars];
    uint32_t level;
};

// The shared section a logger hands one record at a time through.
struct SharedSection {
    wchar_t sourceFile[kPathChars];
    wchar_t exeName[kPathChars];
    uint32_t line;
    uint32_t processId;
    uint32_t threadId;
    uint32_t moduleId;
    uint32_t level;
    SYSTEMTIME time;
    wchar_t message[kMessageChars];
    ModuleEntry modules[kModuleCount];
    uint8_t reserved[1536];
};

static_assert(sizeof(ModuleEntry) == 48, "module entry is 48 bytes");
static_assert(offsetof(SharedSection, exeName) == 520, "layout");
static_assert(offsetof(SharedSection, line) == 1040, "layout");
static_assert(offsetof(SharedSection, processId) == 1044, "layout");
static_assert(offsetof(SharedSection, threadId) == 1048, "layout");
static_assert(offsetof(SharedSection, moduleId) == 1052, "layout");
static_assert(offsetof(SharedSection, level) == 1056, "layout");
static_assert(offsetof(SharedSection, time) == 1060, "layout");
static_assert(offsetof(SharedSection, message) == 1076, "layout");
static_assert(offsetof(SharedSection, modules) == 9268, "layout");
static_assert(offsetof(SharedSection, reserved) == 10132, "layout");
static_assert(sizeof(SharedSection) == 11668, "the shared section is 11668 bytes");

// The module table a newly created section starts with (whoever creates it, logger or
// collector); every module logs up to level 3.
inline constexpr ModuleEntry kBuiltinModules[kModuleCount] = {
    {L"All Modules", 3},       {L"RAV UvirurI", 3},    {L"Setup Manager", 3},
    {L"Tunnel Service", 3},    {L"Network Helper", 3}, {L"Proxy Helper", 3},
    {L"Certificate Agent", 3}, {L"Session Agent", 3},  {L"Update Agent", 3},
    {L"Tray Monitor", 3},      {L"Diagnostics", 3},    {L"Policy Agent", 3},
    {L"Host Checker", 3},      {L"Cache Cleaner", 3},  {L"Launcher", 3},
    {L"Virtual Adapter", 3},   {L"Command Helper", 3}, {L"Reserved", 3}};

// Integrity levels as the logger classifies a process.
constexpr DWORD kIntegrityLow = 0x1000;
constexpr DWORD kIntegrityMedium = 0x2000;
constexpr DWORD kIntegrityHigh = 0x3000;

// Names of the kernel objects of one integrity level.
struct ObjectNames {
    const wchar_t* section;
    const wchar_t* sectionReady;
    const wchar_t* fileGate;
    const wchar_t* collectorReady;
    const wchar_t* slotFree;
    const wchar_t* dataReady;
};

// Exists while a collector runs; loggers only test whether it can be opened.
constexpr const wchar_t* kCollectorRunningEvent = L"Global\\{31BAC838-B1E7-45EE-9340-E2DE874CDE0E}";

// The integrity level of this process as the logger classifies it.
DWORD CurrentProcessIntegrity();

inline const ObjectNames& NamesForIntegrity(DWORD integrity) {
    static const ObjectNames low = {
        L"{DF01D48B-25C4-475C-ADDC-6CCC9774D2B9}", L"{2E70B03D-AD9E-44CD-8EFE-6FAF86FD8452}",
        L"{EE052CA6-A8E9-46D8-A967-E132AF70C5B1}", L"{1F39B147-695E-44F9-8317-DBD24301C43E}",
        L"{0E119489-4375-40AF-AA16-0E3A3EB9AAB8}", L"{FB7093BA-9B7C-471C-A80D-506EBBB30E8E}"};
    static const ObjectNames medium = {
        L"{D8C8A25C-F839-4EE0-A149-346039474C00}", L"{5B762122-5A07-44ED-A1B2-A0A9DFC86495}",
        L"{688AD2D2-CAA9-4E4F-B760-687D5EF290A5}", L"{D79B4EA8-F18B-41C6-8725-D6C2B4072C12}",
        L"{C245645A-FD24-4E32-8D6A-7D3E29E090A6}", L"{A228AA67-78BE-4BAC-AD4E-CFD785521218}"};
    static const ObjectNames other = {L"Global\\{44749BB3-5E85-4546-AD4C-D83984AE4620}",
                                      L"Global\\{774C56BB-1DC2-44A0-86DE-86C34D9C9606}",
                                      L"Global\\{FF396BA0-BA83-4526-8DDE-A768B79FE75B}",
                                      L"Global\\{D31D155D-921C-4614-BA12-C0FB6DEFE793}",
                                      L"Global\\{BDE85753-7650-4465-8953-05DF26DEAD2F}",
                                      L"Global\\{9559D1AB-9264-48C7-998D-793F1219E423}"};
    if (integrity == kIntegrityLow) {
        return low;
    }
    return integrity == kIntegrityMedium ? medium : other;
}

}  // namespace Loglib
