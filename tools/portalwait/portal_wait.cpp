// portal_wait <milliseconds>: sleeps that long (at most ten minutes) and exits 0.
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
    Sleep(ms > kMax ? kMax : ms);
    return 0;
}
