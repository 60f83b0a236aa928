#include <windows.h>

#include "common/Loglib.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            LogStartFromRegistry();
            break;
        case DLL_PROCESS_DETACH:
            LogRelease();
            break;
        default:
            break;
    }
    return TRUE;
}
