// The module object of the in-process server: object and lock counting, the class factory,
// the type library and self-registration.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

class COrvelRozerirOzuzadModule {
public:
    // Counts a live object or a server lock; DllCanUnloadNow answers S_OK at zero.
    void Lock();
    void Unlock();
    LONG LockCount() const;

    // The module that holds this code (the DLL, or a test program linking the object).
    HMODULE Handle() const;
    std::wstring Path() const;

    // The type information of ICRozerirOzuzadHelper from the module's embedded type library,
    // loaded once per process.
    HRESULT GetHelperTypeInfo(ITypeInfo** typeInfo);

    // Class object lookup behind DllGetClassObject.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);

    // Applies the registry scripts and registers (or removes) the type library.
    HRESULT RegisterServer();
    HRESULT UnregisterServer();

private:
    volatile LONG locks_ = 0;
};

COrvelRozerirOzuzadModule& OrvelModule();

// Drops the cached type library; called when the DLL is unloaded (not at process exit).
void ReleaseModuleTypeLib();

// True when DllInstall's command line asks for per-user registration: "user", compared
// case-insensitively over its first five characters (terminator included).
bool IsPerUserCommandLine(const wchar_t* commandLine);

// Redirects HKEY_CLASSES_ROOT to HKCU\Software\Classes while alive (and type-library
// registration to the current user where the system offers that switch).
class PerUserClassesRedirect {
public:
    PerUserClassesRedirect();
    ~PerUserClassesRedirect();
    PerUserClassesRedirect(const PerUserClassesRedirect&) = delete;
    PerUserClassesRedirect& operator=(const PerUserClassesRedirect&) = delete;

    HRESULT Result() const { return result_; }

private:
    bool active_ = false;
    HRESULT result_ = S_OK;
};
