// The fuzz run's targets and the guarded memory they read from and write into.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/Mutator.h"

namespace fuzz {

// A block whose last usable byte is followed by a no-access page: data placed at its end makes
// any read or write past it fault at once.
class GuardedBlock {
public:
    explicit GuardedBlock(size_t capacity);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;
    // Copies size bytes so that they end exactly at the no-access page; returns their start.
    void* Place(const void* data, size_t size);
    // Room for size bytes ending at the no-access page (contents undefined).
    void* Room(size_t size);
    size_t capacity() const { return capacity_; }

private:
    uint8_t* base_ = nullptr;
    size_t capacity_ = 0;
};

// What a target is given for one case.
struct Case {
    const std::string& input;
    Rng& rng;  // for choices a target makes (read sizes, splits), from the case's own seed
    std::string failure;

    // The input as bytes ending at a no-access page.
    const uint8_t* Bytes();
    // The input as a C string whose terminator is the last readable byte.
    const char* CString();
    // The input read through code page (bytes as they come off a file or the wire), as a wide
    // string whose terminator is the last readable character.
    const wchar_t* WideString(UINT codePage, size_t* length = nullptr);
    // Any text as a guarded wide string.
    const wchar_t* PlaceWide(const std::wstring& text);
    // An output buffer of size bytes ending at a no-access page.
    void* Output(size_t size);

    // Records a broken property (the first one counts).
    void Fail(const std::string& what) {
        if (failure.empty()) {
            failure = what;
        }
    }
};

struct Target {
    const char* name;
    std::vector<std::string> seeds;
    void (*run)(Case& c);
    size_t maxInput = 128 * 1024;
    // Around all cases of the target (both may be null).
    void (*setUp)() = nullptr;
    void (*tearDown)() = nullptr;
};

// Every target of the run.
std::vector<Target> AllTargets();
// TLS records through the TLS transport (its own file: it brings a stand-in for Schannel).
Target TlsRecordsTarget();

}  // namespace fuzz
