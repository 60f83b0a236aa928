// Entry points of the in-process server DLL.
#include <windows.h>

#include <memory>
#include <new>

#include "common/Loglib.h"
#include "control/ComModule.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            LogStartFromRegistry();
            break;
        case DLL_PROCESS_DETACH:
            // At process exit other DLLs may already be gone: leave the type library alone then.
            if (!reserved)
                ReleaseModuleTypeLib();
            LogRelease();
            break;
        default:
            break;
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() {
    return OrvelModule().LockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    return OrvelModule().GetClassObject(clsid, iid, object);
}

STDAPI DllRegisterServer() {
    ORVEL_LOG(LOG_INFO, L"RAV UvirurI: DllRegisterServer: start...\n");
    return OrvelModule().RegisterServer();
}

STDAPI DllUnregisterServer() {
    ORVEL_LOG(LOG_INFO, L"RAV UvirurI: DllUnregisterServer: start...\n");
    return OrvelModule().UnregisterServer();
}

STDAPI DllInstall(BOOL install, LPCWSTR commandLine) {
    std::unique_ptr<PerUserClassesRedirect> perUser;
    if (IsPerUserCommandLine(commandLine)) {
        perUser.reset(new (std::nothrow) PerUserClassesRedirect());
        if (!perUser)
            return E_OUTOFMEMORY;
        if (FAILED(perUser->Result()))
            return perUser->Result();
    }
    if (!install)
        return DllUnregisterServer();
    HRESULT hr = DllRegisterServer();
    if (FAILED(hr))
        DllUnregisterServer();
    return hr;
}

// Accepts an event callback pointer for pages that set one; the control raises no events.
extern "C" int WINAPI SetVPNEventCallback(void*) {
    return 0;
}
