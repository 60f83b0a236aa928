// portal_wait <milliseconds> [FILE]: sleeps that long (at most ten minutes) and exits 0. With
// FILE it ends as soon as that file exists: a script's wait that someone outside can cut short.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    unsigned long ms = 1000;
    if (argc > 1) {
        wchar_t* end = nullptr;
        ms = std::wcstoul(argv[1], &end, 10);
        if (end == argv[1] || *end != L'\0')
            return 2;
    }
    const unsigned long kMax = 10ul * 60ul * 1000ul;
    if (ms > kMax)
        ms = kMax;
    if (argc < 3) {
        Sleep(ms);
        return 0;
    }
    const unsigned long kStep = 100;
    for (unsigned long waited = 0; waited < ms; waited += kStep) {
        if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES)
            return 0;
        Sleep(kStep);
    }
    return 0;
}
