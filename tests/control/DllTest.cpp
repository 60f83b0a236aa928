// The built DLL: its exports, embedded type library, registration through regsvr32 and a real
// scripting client (cscript) driving the control.
#include <winsock2.h>
#include <windows.h>
// after windows.h
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "ControlTestSupport.h"
#include "common/Handle.h"
#include "proxy/ProxyTestSupport.h"
#include "support/ConnectionSettings.h"
#include "support/GatewaySimulator.h"
#include "common/LogShared.h"
#include "control/ComPtr.h"
#include "support/ScopedGuards.h"

using namespace controltest;

namespace {

// Identities of the control's class, type library, scripting interface and event interface,
// matched against the class factory, the embedded type library and the registry.
const wchar_t kClsid[] = L"{67312B80-99C5-420A-B621-50E727E0EB13}";
const wchar_t kLibid[] = L"{613BFF84-2287-4513-BF8C-2AB3527ADF7E}";
const wchar_t kIid[] = L"{7A72D8C6-59D2-4850-B973-5E2CD5214576}";
const wchar_t kEventsIid[] = L"{73055EC9-7420-4ABF-B2C6-C6F106D09E20}";

// Parses a braced GUID string; a parse failure is reported as a test failure and leaves a zero
// GUID.
GUID Guid(const wchar_t* text) {
    GUID guid{};
    EXPECT_EQ(CLSIDFromString(const_cast<LPOLESTR>(text), &guid), S_OK);
    return guid;
}

class LoadedDll {
public:
    // Loads the built DLL for the object's lifetime; Forget clears the handle so the destructor
    // frees nothing, for a test that frees the DLL itself.
    LoadedDll() : module_(LoadLibraryW(DllPath().c_str())) {}
    ~LoadedDll() {
        if (module_)
            FreeLibrary(module_);
    }
    HMODULE Get() const { return module_; }
    template <class F>
    F Proc(const char* name) const {
        // The cast goes through void* to turn the exported address into the wanted function type.
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
    }
    void Forget() { module_ = nullptr; }

private:
    HMODULE module_;
};

using CanUnloadFn = HRESULT(WINAPI*)();
using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
using CallbackFn = int(WINAPI*)(void*);

TEST(Dll, ExportsAnswerAsAnInProcessServer) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    LoadedDll dll;
    ASSERT_NE(dll.Get(), nullptr);
    for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                             "DllUnregisterServer", "DllInstall", "SetVPNEventCallback"}) {
        EXPECT_NE(GetProcAddress(dll.Get(), name), nullptr) << name;
    }
    auto callback = dll.Proc<CallbackFn>("SetVPNEventCallback");
    int anything = 0;
    // SetVPNEventCallback returns 0 for a null pointer and for any other pointer alike.
    EXPECT_EQ(callback(nullptr), 0);
    EXPECT_EQ(callback(&anything), 0);

    auto canUnload = dll.Proc<CanUnloadFn>("DllCanUnloadNow");
    auto getClassObject = dll.Proc<GetClassObjectFn>("DllGetClassObject");
    ComPtr<IClassFactory> factory;
    // Only the control's class is served: asking with the type library's GUID gives
    // CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(
        getClassObject(Guid(kLibid), IID_IClassFactory, reinterpret_cast<void**>(factory.Put())),
        CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(
        getClassObject(Guid(kClsid), IID_IClassFactory, reinterpret_cast<void**>(factory.Put())),
        S_OK);
    // A held class factory alone still lets the DLL unload; a live object makes DllCanUnloadNow
    // give S_FALSE until it is released.
    EXPECT_EQ(canUnload(), S_OK);
    ComPtr<IDispatch> object;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(object.Put())),
        S_OK);
    EXPECT_EQ(canUnload(), S_FALSE);
    object.Reset();
    EXPECT_EQ(canUnload(), S_OK);
    CoUninitialize();
}

TEST(Dll, SurvivesLoadAndUnloadCycles) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Three cycles of load, create, call, release and free; each must leave the DLL unmapped, so
    // no load leaves something behind that pins it.
    for (int cycle = 0; cycle < 3; ++cycle) {
        HMODULE dll = LoadLibraryW(DllPath().c_str());
        ASSERT_NE(dll, nullptr);
        auto getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
        auto canUnload = reinterpret_cast<CanUnloadFn>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
        {
            ComPtr<IClassFactory> factory;
            ASSERT_EQ(getClassObject(Guid(kClsid), IID_IClassFactory,
                                     reinterpret_cast<void**>(factory.Put())),
                      S_OK);
            ComPtr<IDispatch> object;
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch,
                                              reinterpret_cast<void**>(object.Put())),
                      S_OK);
            DISPID id = 0;
            LPOLESTR name = const_cast<LPOLESTR>(L"StopVPN");
            ASSERT_EQ(object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
            // Dispatch ids start at 1001 in the interface's order, so StopVPN, the fourth method,
            // gets 1004.
            EXPECT_EQ(id, 1004);
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            // Invoking with no arguments and no result slot must succeed.
            EXPECT_EQ(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                                     nullptr, nullptr, nullptr),
                      S_OK);
        }
        EXPECT_EQ(canUnload(), S_OK);
        FreeLibrary(dll);
        // Without a monitor nothing holds the DLL: it is really unloaded each time.
        HMODULE still = nullptr;
        // The lookup does not raise the module's reference count, so the check itself cannot keep
        // the DLL loaded.
        EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        DllPath().c_str(), &still));
    }
    CoUninitialize();
}

bool LogSectionExists() {
    // Opens the logger's shared section under the name for this process's integrity level;
    // UniqueHandle closes the handle again, so the check holds nothing open.
    const auto& names = Loglib::NamesForIntegrity(Loglib::CurrentProcessIntegrity());
    return UniqueHandle(OpenFileMappingW(FILE_MAP_READ, FALSE, names.section)).valid();
}

// Creates the control through the DLL's own class factory.
ComPtr<IDispatch> CreateControl(const LoadedDll& dll) {
    ComPtr<IClassFactory> factory;
    ComPtr<IDispatch> object;
    auto getClassObject = dll.Proc<GetClassObjectFn>("DllGetClassObject");
    // Returns an empty pointer when the class object or the instance cannot be made.
    if (getClassObject(Guid(kClsid), IID_IClassFactory, reinterpret_cast<void**>(factory.Put())) ==
        S_OK) {
        factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(object.Put()));
    }
    return object;
}

// Calls a method of the control that takes one (null) IDispatch argument.
HRESULT CallWithNullDispatch(IDispatch* object, const wchar_t* method) {
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(method);
    HRESULT hr = object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr))
        return hr;
    // A VT_DISPATCH argument holding nullptr stands for an absent object.
    VARIANT argument;
    VariantInit(&argument);
    argument.vt = VT_DISPATCH;
    argument.pdispVal = nullptr;
    DISPPARAMS params{&argument, nullptr, 1, 0};
    return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                          nullptr, nullptr);
}

// With logging on, the entry point only reads the "Log" value: the logger's start (library load,
// folder look-up, the shared section and its security) waits for the first line, outside the
// loader lock. A DLL that never logs never starts it.
TEST(Dll, LoadingWithLoggingOnDoesNoLoggerStartWork) {
    DllLoggingOn logging;
    // If another process already holds the section, the checks below could not tell whether this
    // load started the logger.
    ASSERT_FALSE(LogSectionExists()) << "another process holds the log section";
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        LoadedDll dll;
        ASSERT_NE(dll.Get(), nullptr);
        EXPECT_FALSE(LogSectionExists());
        ComPtr<IDispatch> object = CreateControl(dll);
        ASSERT_TRUE(object);
        EXPECT_FALSE(LogSectionExists());
    }
    EXPECT_FALSE(LogSectionExists());
    CoUninitialize();
}

// The first line after the load starts the logger and is written; unloading takes it down.
TEST(Dll, FirstLineAfterLoadIsWrittenAndUnloadReleasesTheLogger) {
    DllLoggingOn logging;
    const std::wstring log = TodayLogFile();
    const ULONGLONG before = FileSize(log);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        LoadedDll dll;
        ASSERT_NE(dll.Get(), nullptr);
        ComPtr<IDispatch> object = CreateControl(dll);
        ASSERT_TRUE(object);
        // Calling UninstallVPN writes the first log lines, which is what starts the logger here.
        EXPECT_EQ(CallWithNullDispatch(object.Get(), L"UninstallVPN"), S_OK);
        EXPECT_TRUE(LogSectionExists());
        // Only text appended after the size taken before the test is read, so lines from earlier
        // runs do not count.
        const std::wstring text = ReadUtf16From(log, before);
        EXPECT_NE(text.find(L"RAV UvirurI: (INFO): CRozerirOzuzadHelper.cpp:"), std::wstring::npos)
            << std::string(text.begin(), text.end());
        EXPECT_NE(text.find(L"<control_tests.exe> RAV UvirurI: UninstallVPN: start...\r\n"),
                  std::wstring::npos)
            << std::string(text.begin(), text.end());
    }
    EXPECT_FALSE(LogSectionExists()) << "the unloaded DLL released its logger";
    CoUninitialize();
}

TEST(Dll, CarriesItsResources) {
    // Loaded as a data file, so no DLL code runs and only its resources are read.
    HMODULE dll = LoadLibraryExW(DllPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(dll, nullptr);
    wchar_t name[64] = {};
    // Resources are looked up by their numeric ids: a string, two registry scripts, the type
    // library and the version block.
    EXPECT_GT(LoadStringW(dll, 104, name, 64), 0);
    EXPECT_STREQ(name, L"OrvelRozerirOzuzad");
    EXPECT_NE(FindResourceW(dll, MAKEINTRESOURCEW(101), L"REGISTRY"), nullptr);
    EXPECT_NE(FindResourceW(dll, MAKEINTRESOURCEW(106), L"REGISTRY"), nullptr);
    EXPECT_NE(FindResourceW(dll, MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
    EXPECT_NE(FindResourceW(dll, MAKEINTRESOURCEW(1), RT_VERSION), nullptr);
    // The warning dialog of the session monitor and its icon travel in the same DLL.
    EXPECT_NE(FindResourceExW(dll, RT_DIALOG, MAKEINTRESOURCEW(129),
                              MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
              nullptr);
    EXPECT_NE(FindResourceW(dll, MAKEINTRESOURCEW(202), RT_GROUP_ICON), nullptr);
    FreeLibrary(dll);
}

bool DllMapped(HMODULE* module = nullptr) {
    HMODULE found = nullptr;
    // The lookup leaves the reference count unchanged, so asking whether the DLL is mapped never
    // keeps it mapped.
    const bool mapped = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                           DllPath().c_str(), &found) != FALSE;
    if (module)
        *module = found;
    return mapped;
}

// A monitor inside a request to a gateway that never answers outlives the release's bounded
// wait, and the DLL stays mapped under it after the host has let the DLL go.
TEST(Dll, AMonitorStillInARequestOutlivesTheReleaseWithTheDllMapped) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // The proxy store is removed before and after, and NoUserProxy keeps the user's proxy out for
    // the scope.
    proxytest::RemoveProxyStore();
    {
        testsupport::NoUserProxy noProxy;
        testsupport::GatewaySimulator simulator;
        ASSERT_TRUE(simulator.Start());
        // The simulated gateway accepts connections on this port and stays silent for 120 seconds.
        const uint16_t port = simulator.Listen("\"mode\": \"silent\", \"silent_seconds\": 120");
        ASSERT_NE(port, 0);

        LoadedDll dll;
        ASSERT_NE(dll.Get(), nullptr);
        ComPtr<IDispatch> object = CreateControl(dll);
        ASSERT_TRUE(object);
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"DetectSession");
        ASSERT_EQ(object->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        // DISPPARAMS holds arguments in reverse order: args[5] is the first parameter, the host
        // string, followed by the port and the cookie.
        VARIANT args[6];
        for (VARIANT& v : args)
            VariantInit(&v);
        V_VT(&args[5]) = VT_BSTR;
        V_BSTR(&args[5]) = SysAllocString(L"127.0.0.1");
        V_VT(&args[4]) = VT_I4;
        V_I4(&args[4]) = port;
        V_VT(&args[3]) = VT_BSTR;
        V_BSTR(&args[3]) = SysAllocString(L"VPNCookie=abc");
        V_VT(&args[2]) = VT_I4;
        V_VT(&args[1]) = VT_I4;
        V_I4(&args[1]) = 1;
        V_VT(&args[0]) = VT_I4;
        DISPPARAMS params{args, nullptr, 6, 0};
        EXPECT_EQ(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                 nullptr, nullptr, nullptr),
                  S_OK);
        // VariantClear frees the two BSTRs allocated above.
        for (VARIANT& v : args)
            VariantClear(&v);

        // The monitor's first request comes after its 10 s start; the gateway accepts and is
        // silent, and the TLS handshake waits longer than the release does.
        bool connected = false;
        // Polls every 100 ms for up to 40 s until the simulator has logged a connection on the
        // port.
        for (int waited = 0; waited < 40000 && !connected; waited += 100) {
            connected = !simulator.Log(port).empty();
            if (!connected)
                Sleep(100);
        }
        ASSERT_TRUE(connected) << "the monitor never reached the gateway";

        const ULONGLONG started = GetTickCount64();
        // The monitor is still blocked in the handshake, so releasing the last reference returns
        // only after its bounded wait, measured here in milliseconds.
        object.Reset();
        const ULONGLONG released = GetTickCount64() - started;
        EXPECT_GE(released, 19000u);  // the release waited for the monitor, bounded
        EXPECT_LT(released, 25000u);
        // After the release the DLL counts nothing live, although the monitor still runs inside
        // it.
        EXPECT_EQ(dll.Proc<CanUnloadFn>("DllCanUnloadNow")(), S_OK);

        HMODULE module = dll.Get();
        // The test frees its own reference, and Forget stops the destructor freeing it a second
        // time; the DLL is still mapped at the same address because the monitor runs inside it.
        FreeLibrary(module);
        dll.Forget();
        HMODULE still = nullptr;
        EXPECT_TRUE(DllMapped(&still));
        EXPECT_EQ(still, module);

        Sleep(500);  // the process keeps running with the monitor inside the DLL
    }
    proxytest::RemoveProxyStore();
    WSACleanup();
    CoUninitialize();
}

TEST(Dll, EmbeddedTypeLibraryCarriesTheInterfaceAsDeclared) {
    ComPtr<ITypeLib> lib;
    // REGKIND_NONE loads the embedded type library without registering it.
    ASSERT_EQ(LoadTypeLibEx(DllPath().c_str(), REGKIND_NONE, lib.Put()), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, Guid(kLibid));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    // Locale 1033 is 0x409, the locale key under which registration writes the type library.
    EXPECT_EQ(attr->lcid, 1033u);
    lib->ReleaseTLibAttr(attr);

    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(Guid(kClsid), coclass.Put()), S_OK);
    ComPtr<ITypeInfo> events;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(Guid(kEventsIid), events.Put()), S_OK);
    TYPEATTR* eventsAttr = nullptr;
    ASSERT_EQ(events->GetTypeAttr(&eventsAttr), S_OK);
    EXPECT_EQ(eventsAttr->typekind, TKIND_DISPATCH);
    events->ReleaseTypeAttr(eventsAttr);
    // The coclass: the scripting interface by default, the events as the default source.
    int flags0 = 0, flags1 = 0;
    EXPECT_EQ(coclass->GetImplTypeFlags(0, &flags0), S_OK);
    EXPECT_EQ(coclass->GetImplTypeFlags(1, &flags1), S_OK);
    EXPECT_EQ(flags0, IMPLTYPEFLAG_FDEFAULT);
    // Implemented type 0 is the scripting interface and type 1 the event interface, the default
    // source.
    EXPECT_EQ(flags1, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);

    ComPtr<ITypeInfo> dispatch;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(Guid(kIid), dispatch.Put()), S_OK);
    HREFTYPE vtableRef = 0;
    ASSERT_EQ(dispatch->GetRefTypeOfImplType(-1, &vtableRef), S_OK);  // dual: the vtable side
    ComPtr<ITypeInfo> vtable;
    ASSERT_EQ(dispatch->GetRefTypeInfo(vtableRef, vtable.Put()), S_OK);
    TYPEATTR* typeAttr = nullptr;
    ASSERT_EQ(vtable->GetTypeAttr(&typeAttr), S_OK);
    EXPECT_EQ(typeAttr->typekind, TKIND_INTERFACE);
    // The 32 methods, checked one by one below.
    EXPECT_EQ(typeAttr->cFuncs, 32);
    EXPECT_TRUE(typeAttr->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_TRUE(typeAttr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
    EXPECT_TRUE(typeAttr->wTypeFlags & TYPEFLAG_FNONEXTENSIBLE);
    vtable->ReleaseTypeAttr(typeAttr);

    const wchar_t* names[32] = {L"DetectSession",
                                L"UninstallVPN",
                                L"StartVPN",
                                L"StopVPN",
                                L"AttachEvent",
                                L"DetachEvent",
                                L"GetUILanguage",
                                L"GetLaunchCommandCount",
                                L"GetLaunchCommand",
                                L"GetDisconnectCommandCount",
                                L"GetDisconnectCommand",
                                L"GetHostMapCount",
                                L"GetHostMap",
                                L"GetVirtualIP",
                                L"GetNetMask",
                                L"GetDNSServerCount",
                                L"GetDNSServer",
                                L"GetWINSServerCount",
                                L"GetWINSServer",
                                L"GetSearchDomainCount",
                                L"GetSearchDomain",
                                L"GetNetworkZoneCount",
                                L"GetNetworkZone",
                                L"GetAppVersion",
                                L"GetVPNFlag",
                                L"GetVPNStatus",
                                L"GetLastError",
                                L"GetLastErrorString",
                                L"GetVPNStatusString",
                                L"GetHostServer",
                                L"BrowserExitNotify",
                                L"GetKULLanguage"};
    // Parameter counts, in the same order as the names.
    const short params[32] = {7, 1, 7, 0, 2, 1, 3, 1, 2, 1, 2, 1, 2, 1, 1, 1,
                              2, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 2, 2, 1, 1, 3};
    for (UINT i = 0; i < 32; ++i) {
        FUNCDESC* desc = nullptr;
        ASSERT_EQ(vtable->GetFuncDesc(i, &desc), S_OK);
        // Member ids run from 1001 and vtable offsets from slot 7, past the three IUnknown and
        // four IDispatch methods: for i = 3, StopVPN, the id is 1004 and the offset is 10
        // pointers, 80 bytes in a 64-bit build.
        EXPECT_EQ(desc->memid, static_cast<MEMBERID>(1001 + i)) << i;
        EXPECT_EQ(desc->oVft, static_cast<SHORT>((7 + i) * sizeof(void*))) << i;
        EXPECT_EQ(desc->cParams, params[i]) << i;
        BSTR name = nullptr, help = nullptr;
        EXPECT_EQ(vtable->GetDocumentation(desc->memid, &name, &help, nullptr, nullptr), S_OK);
        EXPECT_STREQ(name, names[i]);
        // The help string is the method name unless one of the five cases below gives its own
        // text.
        std::wstring expectedHelp = names[i];
        if (i == 0)
            expectedHelp = L"DetectAndInstallVPNComponent";
        if (i == 1)
            expectedHelp = L"UnisntallVPNComponent";
        if (i == 2)
            expectedHelp = L"Start VPN";
        if (i == 3)
            expectedHelp = L"Stop VPN";
        if (i == 30)
            expectedHelp = L"Notify Browser Exit";
        EXPECT_EQ(std::wstring(help ? help : L""), expectedHelp) << i;
        SysFreeString(name);
        SysFreeString(help);
        vtable->ReleaseFuncDesc(desc);
    }
}

// Registration runs regsvr32 in a child process, as an installer or a user would: the regsvr32
// of the DLL's own bitness (a 32-bit DLL is registered by the 32-bit regsvr32 in syswow64).
class Registration : public ::testing::Test {
protected:
    // The registry view a server of this bitness registers in, and the other one.
    static REGSAM OwnView() { return sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }
    // The view a server of the other bitness would register in; this DLL must not appear there.
    static REGSAM OtherView() { return sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }
    // The type library's key is shared by both bitnesses; each registers its own platform below.
    static std::wstring TypeLibPlatform(const std::wstring& classes) {
        // The platform key is win64 or win32 by this build's pointer size, under locale key 409 of
        // version 1.0.
        return classes + L"TypeLib\\" + kLibid + L"\\1.0\\409\\" +
               (sizeof(void*) == 8 ? L"win64" : L"win32");
    }

    static DWORD Regsvr32(const std::wstring& switches) {
        // /s runs regsvr32 silently, so its exit code is the only result; switches go before the
        // quoted DLL path.
        return RunProcess(L"\"" + SystemProgram(L"regsvr32.exe") + L"\" /s " + switches + L" \"" +
                          DllPath() + L"\"");
    }
    // Checks both ProgIDs, the class key with its server, threading model, type library and
    // version, and the type library and interface keys, all under root and the given classes
    // prefix.
    static void ExpectRegistered(HKEY root, const std::wstring& classes) {
        const std::wstring dll = DllPath();
        const std::wstring cls = classes + L"CLSID\\" + kClsid;
        EXPECT_EQ(ReadString(root, classes + L"OrvelRozerirOzuzadHelper.1"),
                  L"RozerirOzuzadHelper Class");
        EXPECT_EQ(ReadString(root, classes + L"OrvelRozerirOzuzadHelper.1\\CLSID"), kClsid);
        EXPECT_EQ(ReadString(root, classes + L"OrvelRozerirOzuzadHelper"),
                  L"RozerirOzuzadHelper Class");
        EXPECT_EQ(ReadString(root, classes + L"OrvelRozerirOzuzadHelper\\CLSID"), kClsid);
        EXPECT_EQ(ReadString(root, classes + L"OrvelRozerirOzuzadHelper\\CurVer"),
                  L"OrvelRozerirOzuzadHelper.1");
        EXPECT_EQ(ReadString(root, cls), L"CRozerirOzuzadHelper Class");
        EXPECT_TRUE(KeyExists(root, cls + L"\\Programmable"));
        // Paths are compared case-insensitively, as Windows file names are.
        EXPECT_EQ(_wcsicmp(ReadString(root, cls + L"\\InprocServer32").c_str(), dll.c_str()), 0);
        EXPECT_EQ(ReadString(root, cls + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
        EXPECT_EQ(ReadString(root, cls + L"\\TypeLib"), kLibid);
        EXPECT_EQ(ReadString(root, cls + L"\\Version"), L"1.0");
        // The type library under the identities it declares (a wrong LIBID would land elsewhere).
        const std::wstring lib = classes + L"TypeLib\\" + kLibid + L"\\1.0";
        EXPECT_EQ(ReadString(root, lib), L"OrvelRozerirOzuzad 1.0 Type Library");
        EXPECT_EQ(_wcsicmp(ReadString(root, TypeLibPlatform(classes)).c_str(), dll.c_str()), 0);
        EXPECT_EQ(ReadString(root, classes + L"Interface\\" + kIid), L"ICRozerirOzuzadHelper");
        EXPECT_EQ(ReadString(root, classes + L"Interface\\" + kIid + L"\\TypeLib"), kLibid);
        EXPECT_EQ(ReadString(root, classes + L"Interface\\" + kEventsIid + L"\\TypeLib"), kLibid);
    }
    // A browser of the other bitness must not find this DLL: the class lands in this bitness's
    // view of the registry only.
    static void ExpectInOwnViewOnly(HKEY root, const std::wstring& classes) {
        const std::wstring server = classes + L"CLSID\\" + kClsid + L"\\InprocServer32";
        EXPECT_EQ(_wcsicmp(ReadString(root, server, nullptr, OwnView()).c_str(), DllPath().c_str()),
                  0);
        // The other view must not name this DLL; an absent key reads as empty and passes too.
        EXPECT_NE(
            _wcsicmp(ReadString(root, server, nullptr, OtherView()).c_str(), DllPath().c_str()), 0);
    }
    static void ExpectUnregistered(HKEY root, const std::wstring& classes) {
        EXPECT_FALSE(KeyExists(root, classes + L"OrvelRozerirOzuzadHelper.1"));
        EXPECT_FALSE(KeyExists(root, classes + L"OrvelRozerirOzuzadHelper"));
        EXPECT_FALSE(KeyExists(root, classes + L"CLSID\\" + kClsid));
        EXPECT_FALSE(KeyExists(root, TypeLibPlatform(classes)));
        EXPECT_FALSE(KeyExists(root, classes + L"Interface\\" + kIid));
        // Unregistering removes only this control's keys: the shared CLSID key stays.
        EXPECT_TRUE(KeyExists(root, classes + L"CLSID"));
    }
};

TEST_F(Registration, Regsvr32RegistersAndUnregistersMachineWide) {
    ASSERT_EQ(Regsvr32(L""), 0u);
    // Machine-wide registration is read through HKEY_CLASSES_ROOT with no prefix, while the view
    // check reads HKLM\Software\Classes directly.
    ExpectRegistered(HKEY_CLASSES_ROOT, L"");
    ExpectInOwnViewOnly(HKEY_LOCAL_MACHINE, L"Software\\Classes\\");
    ASSERT_EQ(Regsvr32(L"/u"), 0u);
    ExpectUnregistered(HKEY_CLASSES_ROOT, L"");
}

// The 32- and 64-bit DLLs share the type library's key, each with its own platform below it:
// unregistering one (twice, too) succeeds and leaves the other's entry alone.
TEST_F(Registration, UnregisteringLeavesTheOtherBitnessTypeLibraryAlone) {
    // The other bitness's platform key, under the same type library version and locale.
    const std::wstring other = std::wstring(L"TypeLib\\") + kLibid + L"\\1.0\\409\\" +
                               (sizeof(void*) == 8 ? L"win32" : L"win64");
    // An empty read means the key was absent, so the restore deletes it instead of writing a value
    // back.
    const std::wstring previous = ReadString(HKEY_CLASSES_ROOT, other);
    // The other bitness's entry is put back however the test ends.
    testsupport::AtScopeEnd restore([&] {
        if (previous.empty()) {
            RegDeleteKeyW(HKEY_CLASSES_ROOT, other.c_str());
        } else {
            RegSetKeyValueW(HKEY_CLASSES_ROOT, other.c_str(), nullptr, REG_SZ, previous.c_str(),
                            static_cast<DWORD>((previous.size() + 1) * sizeof(wchar_t)));
        }
    });
    const wchar_t otherDll[] = L"C:\\other\\OrvelRozerirOzuzad.dll";
    // Writes a path for the other bitness's DLL, which unregistering must leave as it is.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, other.c_str(), nullptr, REG_SZ, otherDll,
                              sizeof(otherDll)),
              ERROR_SUCCESS);

    ASSERT_EQ(Regsvr32(L""), 0u);
    // Both unregistrations must succeed; the second finds nothing of this bitness left to remove.
    EXPECT_EQ(Regsvr32(L"/u"), 0u);
    EXPECT_EQ(Regsvr32(L"/u"), 0u);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, TypeLibPlatform(L"")));
    EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, other), otherDll);
}

TEST_F(Registration, Regsvr32WithUserInstallRegistersUnderTheCurrentUser) {
    const std::wstring userClasses = L"Software\\Classes\\";
    ASSERT_EQ(Regsvr32(L"/u"), 0u);  // start without machine-wide keys
    // The user's registration goes again however the test ends.
    testsupport::AtScopeEnd unregister([] { Regsvr32(L"/u /n /i:user"); });
    // /n skips DllRegisterServer and /i:user calls DllInstall with "user", which registers under
    // the current user.
    ASSERT_EQ(Regsvr32(L"/n /i:user"), 0u);
    // Windows keeps separate 32- and 64-bit views of the user's CLSID key too, but this Wine has
    // one view of HKCU\Software\Classes: the views are told apart by the machine-wide test only.
    ExpectRegistered(HKEY_CURRENT_USER, userClasses);
    // No machine-wide class key appears, since the machine-wide registration was removed first.
    EXPECT_FALSE(
        KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\" + std::wstring(kClsid)));
    ASSERT_EQ(Regsvr32(L"/u /n /i:user"), 0u);
    ExpectUnregistered(HKEY_CURRENT_USER, userClasses);
}

// A JScript page stand-in creates the control by ProgID under cscript and calls every method: the
// cscript of the DLL's own bitness, as a browser of that bitness would.
TEST(ScriptClient, CscriptDrivesTheControlAndTheLogShowsTheEffects) {
    // The control is registered machine-wide first, so cscript can create it by ProgID.
    ASSERT_EQ(RunProcess(L"\"" + SystemProgram(L"regsvr32.exe") + L"\" /s \"" + DllPath() + L"\""),
              0u);
    DllLoggingOn logging;
    const std::wstring log = TodayLogFile();
    const ULONGLONG before = FileSize(log);

    // The script gets 120 s, twice the default time-out.
    DWORD code = RunProcess(L"\"" + SystemProgram(L"cscript.exe") + L"\" //nologo \"" +
                                ScriptPath(L"drive_control.js") + L"\"",
                            120000);
    EXPECT_EQ(code, 0u) << "the script reports failures through its exit code";

    // Cookie values appear masked as *****; each fragment below is searched for anywhere in the
    // newly appended text.
    const std::wstring text = ReadUtf16From(log, before);
    const wchar_t* expected[] = {
        L"DetectVPNAndInstall: cookie:TQsession=*****, language:en, browserType:2\r\n",
        L"host: gateway.invalid, port:443, session and language: "
        L"VPNCookie=TQsession=*****@PortalLanguage=en@BrowserType=2, "
        L"Browser:1, Interval:30, Extension:0\r\n",
        L"Initialize: host gateway.invalid, port: 443, cookie: TQsession=*****\r\n",
        L"DetectVPNAndInstall: cookie:*****, language:, browserType:\r\n",
        L"session and language: @@vpncookie=*****@@, Browser:2",
        L"DetectVPNAndInstall: cookie:=*****, language:fr, browserType:\r\n",
        L"RAV UvirurI: UninstallVPN: start...\r\n",
        L"StartVPN and after upgrade: host:h, port:1, cookie:*****, version:v, "
        L"bstrPortalLanguage:en, flag:3\r\n",
        L"stop session extension\r\n",
        L"ActiveX: AttachEvent CCRozerirOzuzadHelper::AttachEvent enter, this: ",
        L"ActiveX: DetachEvent CCRozerirOzuzadHelper::DetachEvent enter, this:",
        L", thread break\r\n",
    };
    for (const wchar_t* line : expected) {
        EXPECT_NE(text.find(line), std::wstring::npos)
            << "missing in the log: " << std::string(line, line + wcslen(line));
    }
    // The session cookies never reach the log, neither the packed string nor the cookie itself.
    for (const wchar_t* secret : {L"k1Secret", L"k2Secret", L"k3Secret", L"k4Secret"}) {
        // Each name here must be missing from the whole new text.
        EXPECT_EQ(text.find(secret), std::wstring::npos)
            << "a cookie value reached the log: " << std::string(secret, secret + wcslen(secret));
    }
    // The object released at the end of the script runs its final release.
    EXPECT_NE(text.find(L"ActiveX: FinalRelease "), std::wstring::npos);
    // Lines are tagged with the name of the process that wrote them, here the script host.
    EXPECT_NE(text.find(L"<cscript.exe> "), std::wstring::npos);

    // Unregisters at the end; its exit code is not checked.
    RunProcess(L"\"" + SystemProgram(L"regsvr32.exe") + L"\" /s /u \"" + DllPath() + L"\"");
}

}  // namespace
