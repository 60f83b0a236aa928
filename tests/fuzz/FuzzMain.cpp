// The mutation run: every target gets a number of cases made by the engine from its seed corpus
// (and the inputs kept from earlier failures). Each input ends at a no-access page, each case
// runs under a watchdog, and a failure names the target, the seed and the case and writes the
// input to a file; "--target T --seed S --case N" runs that one case again.
//
//   orvel_fuzz [--cases N] [--seed S] [--target NAME] [--case N] [--corpus DIR] [--out DIR]
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/Fuzz.h"

namespace fuzz {

namespace {

// Page size used for the guard page. A block's capacity is rounded up to a multiple of it, so the
// usable bytes end exactly where the no-access page begins.
constexpr size_t kPageSize = 4096;
// Each guarded block holds up to 1 MiB. Room exits the process with code 2 for a larger request,
// so a target's maxInput plus any expansion must stay below this.
constexpr size_t kBlockCapacity = 1024 * 1024;
// Blocks are handed out in turn. A case can therefore hold up to six guarded buffers at once
// (input bytes, a C string, a wide string, outputs) before a seventh request reuses the first
// block.
constexpr size_t kBlocks = 6;
// Per-case time limit in milliseconds. The watchdog wakes every 500 ms, so a hang is reported
// between 10 and about 10.5 seconds after the case started.
constexpr DWORD kCaseLimitMs = 10000;

// Created once in main before any case runs and never freed, so they live until the process exits.
GuardedBlock* g_blocks[kBlocks];
// RunOne resets this to 0 at the start of each case, so every case takes its first buffer from
// block 0. Block use is then the same when a case is rerun alone.
size_t g_nextBlock = 0;

// Round robin: with g_nextBlock at 7 the block is index 7 % 6 = 1. A buffer returned earlier stays
// valid only until its block is handed out again, six calls later.
GuardedBlock& NextBlock() {
    GuardedBlock& block = *g_blocks[g_nextBlock % kBlocks];
    ++g_nextBlock;
    return block;
}

// What the watchdog and the crash handler report.
struct Current {
    // Read by the watchdog thread and the crash filter while the main thread writes between cases;
    // the atomics make those cross-thread reads defined.
    std::atomic<const char*> target{nullptr};
    std::atomic<uint64_t> seed{0};
    std::atomic<uint64_t> caseNumber{0};
    // GetTickCount64 value taken when RunOne starts the target. RunOne resets it to 0 after the
    // target returns, so time spent between cases never counts toward a hang.
    std::atomic<ULONGLONG> startedAt{0};  // 0: no case running
    // Set by RunOne before the target runs, pointing at either a made input or a kept input owned
    // by main. It is not atomic.
    const std::string* input = nullptr;
    std::string outDir = ".";
} g_current;

// Creates the output folder first; an already existing folder is fine because the result is
// ignored. The input is then written byte for byte to "<outDir>\<target>-<seed>-<case>.bin", for
// example ".\base64-1-42.bin", and the path is returned for the report.
std::string WriteInput(const char* target, uint64_t seed, uint64_t caseNumber,
                       const std::string& input) {
    ::CreateDirectoryA(g_current.outDir.c_str(), nullptr);
    char name[512];
    std::snprintf(name, sizeof(name), "%s\\%s-%llu-%llu.bin", g_current.outDir.c_str(), target,
                  static_cast<unsigned long long>(seed),
                  static_cast<unsigned long long>(caseNumber));
    std::ofstream out(name, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    return name;
}

// The input goes to disk before anything is printed, so the file exists even when the caller
// terminates the process right after. The printed line repeats the exact options that rerun this
// case. fflush makes the line reach stdout before a termination can lose buffered output.
void ReportFailure(const char* target, uint64_t seed, uint64_t caseNumber, const std::string& input,
                   const std::string& what) {
    const std::string file = WriteInput(target, seed, caseNumber, input);
    std::printf(
        "FAIL target=%s seed=%llu case=%llu: %s (input: %s; again: --target %s --seed "
        "%llu --case %llu)\n",
        target, static_cast<unsigned long long>(seed), static_cast<unsigned long long>(caseNumber),
        what.c_str(), file.c_str(), target, static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(caseNumber));
    std::fflush(stdout);
}

// Installed as the unhandled exception filter, so a fault on a guard page or any other uncaught
// structured exception ends here. It reports only while a target and input are set, then
// terminates with exit code 3, so no further case runs in the faulted process.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    const char* target = g_current.target.load();
    if (target && g_current.input) {
        char what[64];
        std::snprintf(what, sizeof(what), "exception 0x%08lx",
                      static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
        ReportFailure(target, g_current.seed, g_current.caseNumber, *g_current.input, what);
    }
    ::TerminateProcess(::GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Runs on a detached thread for the life of the process. A target stuck in a loop cannot be
// interrupted, so on a hang it reports the current target, seed and case and ends the whole
// process with exit code 4.
void Watchdog() {
    for (;;) {
        ::Sleep(500);
        const ULONGLONG started = g_current.startedAt.load();
        if (started != 0 && ::GetTickCount64() - started > kCaseLimitMs) {
            ReportFailure(g_current.target.load(), g_current.seed, g_current.caseNumber,
                          *g_current.input, "hang: the case ran longer than 10 s");
            ::TerminateProcess(::GetCurrentProcess(), 4);
        }
    }
}

// Kept inputs live in <corpusDir>\<target>\, one file per input, and each file that is not a
// directory is read whole as bytes. An empty corpus setting or a missing folder gives no kept
// inputs. Their order is the order FindFirstFileA and FindNextFileA enumerate them.
std::vector<std::string> ReadKeptInputs(const std::string& corpusDir, const char* target) {
    std::vector<std::string> kept;
    if (corpusDir.empty()) {
        return kept;
    }
    const std::string folder = corpusDir + "\\" + target;
    WIN32_FIND_DATAA found;
    HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return kept;
    }
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            std::ifstream in(folder + "\\" + found.cFileName, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            kept.push_back(bytes.str());
        }
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
    return kept;
}

// Runs one input; the failure text, empty when every property held.
std::string RunOne(const Target& target, const std::string& input, uint64_t caseSeed) {
    // The target's own choices (read sizes, splits) come from caseSeed alone, so they repeat
    // exactly when the case is rerun.
    Rng rng(caseSeed);
    Case c{input, rng, std::string()};
    // Guarded buffers of the previous case become reusable from here on; a target must not keep a
    // pointer from one case into the next.
    g_nextBlock = 0;
    g_current.input = &input;
    // Timing starts only after g_current.input is set, so a hang report always has an input to
    // write.
    g_current.startedAt = ::GetTickCount64();
    // A C++ exception escaping the target is recorded through Fail. It therefore becomes the
    // case's failure only if no property broke before it.
    try {
        target.run(c);
    } catch (const std::exception& e) {
        c.Fail(std::string("exception escaped: ") + e.what());
    } catch (...) {
        c.Fail("exception escaped");
    }
    // Cleared before returning, so the watchdog ignores the time the main loop spends between
    // cases.
    g_current.startedAt = 0;
    return c.failure;
}

}  // namespace

// Rounds the capacity up to whole pages, so 5000 bytes becomes 8192. One extra page is committed
// and then made no-access, making base_ + capacity_ the first byte that faults. If allocation or
// protection fails, the process exits with code 2.
GuardedBlock::GuardedBlock(size_t capacity) {
    capacity_ = (capacity + kPageSize - 1) / kPageSize * kPageSize;
    base_ = static_cast<uint8_t*>(
        ::VirtualAlloc(nullptr, capacity_ + kPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (!base_ || !::VirtualProtect(base_ + capacity_, kPageSize, PAGE_NOACCESS, &old)) {
        std::printf("cannot make a guarded block\n");
        std::exit(2);
    }
}

// MEM_RELEASE with size 0 frees the whole reservation, guard page included.
GuardedBlock::~GuardedBlock() {
    ::VirtualFree(base_, 0, MEM_RELEASE);
}

// The buffer starts at base_ + capacity_ - size, so its last byte sits right before the guard
// page. For capacity 1048576 and size 10 it starts at offset 1048566. Size 0 yields a pointer to
// the guard page itself, where any access faults. A request over the capacity ends the process
// instead of failing the case.
void* GuardedBlock::Room(size_t size) {
    if (size > capacity_) {
        std::printf("input larger than a guarded block\n");
        std::exit(2);
    }
    return base_ + capacity_ - size;
}

// memcpy is skipped for size 0, where there is nothing to copy and data may be an empty string's
// pointer.
void* GuardedBlock::Place(const void* data, size_t size) {
    void* at = Room(size);
    if (size) {
        std::memcpy(at, data, size);
    }
    return at;
}

// Each call takes a fresh block, so two calls in one case give two separate copies.
const uint8_t* Case::Bytes() {
    return static_cast<const uint8_t*>(NextBlock().Place(input.data(), input.size()));
}

// Room is asked for one more byte than the input so the terminator is the last readable byte; a
// reader that misses it faults on the next byte. Inner NUL bytes make the string look shorter to
// C-string readers.
const char* Case::CString() {
    GuardedBlock& block = NextBlock();
    char* at = static_cast<char*>(block.Room(input.size() + 1));
    std::memcpy(at, input.data(), input.size());
    at[input.size()] = '\0';
    return at;
}

// MultiByteToWideChar is called twice: first with no buffer to learn the character count, then
// into a buffer of that size. A count of 0, as for a failed conversion, leaves the string empty.
// length receives the count without the terminator.
const wchar_t* Case::WideString(UINT codePage, size_t* length) {
    std::wstring wide;
    if (!input.empty()) {
        const int count = ::MultiByteToWideChar(codePage, 0, input.data(),
                                                static_cast<int>(input.size()), nullptr, 0);
        wide.resize(count > 0 ? static_cast<size_t>(count) : 0);
        if (count > 0) {
            ::MultiByteToWideChar(codePage, 0, input.data(), static_cast<int>(input.size()),
                                  &wide[0], count);
        }
    }
    if (length) {
        *length = wide.size();
    }
    return PlaceWide(wide);
}

// Room is sized for the text plus terminator in bytes, so three characters take 8 bytes and the
// terminator fills the last two readable bytes.
const wchar_t* Case::PlaceWide(const std::wstring& text) {
    GuardedBlock& block = NextBlock();
    wchar_t* at = static_cast<wchar_t*>(block.Room((text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(at, text.data(), text.size() * sizeof(wchar_t));
    at[text.size()] = L'\0';
    return at;
}

// Contents are whatever the block held from earlier use, so a target must write an output buffer
// before reading it.
void* Case::Output(size_t size) {
    return NextBlock().Room(size);
}

}  // namespace fuzz

// Options are read in pairs, and a final option with no value is ignored because the loop needs i
// + 1 < argc. The exit code is 0 only when at least one target ran and none failed, 1 otherwise,
// and 2 for an unknown option.
int main(int argc, char** argv) {
    using namespace fuzz;
    uint64_t cases = 1000;
    uint64_t seed = 1;
    std::string only;
    // -1 runs the whole range of cases. A value of 0 or more runs only that case number and skips
    // the kept inputs.
    long long oneCase = -1;
    std::string corpusDir;
#ifdef ORVEL_FUZZ_CORPUS
    // Default corpus folder fixed at build time; --corpus overrides it.
    corpusDir = ORVEL_FUZZ_CORPUS;
#endif
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--cases") {
            // strtoull returns 0 for text that is not a number, so "--cases x" runs no made cases.
            cases = std::strtoull(value, nullptr, 10);
        } else if (option == "--seed") {
            seed = std::strtoull(value, nullptr, 10);
        } else if (option == "--target") {
            only = value;
        } else if (option == "--case") {
            oneCase = std::strtoll(value, nullptr, 10);
        } else if (option == "--corpus") {
            corpusDir = value;
        } else if (option == "--out") {
            g_current.outDir = value;
        } else {
            std::printf("unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // The blocks are made once, before any case, and every target reuses their pages.
    for (auto& block : g_blocks) {
        block = new GuardedBlock(kBlockCapacity);
    }
    ::SetUnhandledExceptionFilter(&OnCrash);
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Detached because it never returns; it ends only when the process ends.
    std::thread(&Watchdog).detach();

    int passed = 0;
    int failed = 0;
    for (const Target& target : AllTargets()) {
        // --target must match a name exactly. A name no target has runs nothing, which makes the
        // exit code 1.
        if (!only.empty() && only != target.name) {
            continue;
        }
        // Set before the kept inputs run, so a crash or hang during them still names the target.
        g_current.target = target.name;
        g_current.seed = seed;
        // Kept inputs are added to the seeds, so made cases can also start from earlier failures.
        std::vector<std::string> corpus = target.seeds;
        const std::vector<std::string> kept = ReadKeptInputs(corpusDir, target.name);
        corpus.insert(corpus.end(), kept.begin(), kept.end());
        // Every input Make returns is cut to the target's maxInput.
        const Mutator mutator(corpus, target.maxInput);

        uint64_t failures = 0;
        uint64_t ran = 0;
        const auto start = std::chrono::steady_clock::now();
        if (target.setUp != nullptr) {
            target.setUp();
        }
        // The kept inputs of earlier failures run first, as they are (case numbers from 0).
        if (oneCase < 0) {
            for (size_t k = 0; k < kept.size(); ++k) {
                g_current.caseNumber = k;
                // Kept inputs draw their seed with the tag "kept" instead of the target's name.
                // Their failures are printed but not written out as new files.
                const std::string failure = RunOne(target, kept[k], CaseSeed(seed, k, "kept"));
                if (!failure.empty()) {
                    std::printf("FAIL target=%s kept input %zu: %s\n", target.name, k,
                                failure.c_str());
                    ++failures;
                }
            }
        }
        // With "--case 42" only case 42 is made. Its input depends only on CaseSeed(seed, 42,
        // name), so it is the same input the full run made as case 42.
        const uint64_t first = oneCase >= 0 ? static_cast<uint64_t>(oneCase) : 0;
        const uint64_t last = oneCase >= 0 ? first + 1 : cases;
        for (uint64_t n = first; n < last; ++n) {
            g_current.caseNumber = n;
            // One Rng first makes the input and then, through Next, gives the seed for the
            // target's own choices, so a rerun repeats both.
            Rng rng(CaseSeed(seed, n, target.name));
            const std::string input = mutator.Make(rng);
            const std::string failure = RunOne(target, input, rng.Next());
            ++ran;
            if (!failure.empty()) {
                ReportFailure(target.name, seed, n, input, failure);
                ++failures;
            }
        }
        if (target.tearDown != nullptr) {
            target.tearDown();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The rate is guarded against a zero duration, which prints 0.
        std::printf("%s: %llu cases, %llu failures, %.0f cases/s\n", target.name,
                    static_cast<unsigned long long>(ran), static_cast<unsigned long long>(failures),
                    seconds > 0 ? static_cast<double>(ran) / seconds : 0.0);
        std::fflush(stdout);
        (failures == 0 ? passed : failed) += 1;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}
