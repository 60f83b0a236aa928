/*
 * Implements a COM control that web pages script to start and stop a background session monitor.
 * Page calls arrive through Invoke, which fills in absent interface-pointer arguments and then
 * lets DispInvoke call the interface methods. DetectSession unpacks the packed cookie and language
 * string, checks the inputs, writes the module-wide globals through Initialize and starts the
 * monitor with its own SessionTarget. StopVPN and the last release of a handed-out object ask the
 * monitors to stop and wait for them. Reference counting sits in an inner unknown so the object
 * can be aggregated, and most remaining interface methods only clear their outputs and succeed.
 */
#include "control/CRozerirOzuzadHelper.h"

#include <atomic>
#include <new>

#include "common/Loglib.h"
#include "common/SecretMask.h"
#include "common/SessionState.h"
#include "control/ComModule.h"
#include "control/PackedSession.h"
#include "session/SessionMonitor.h"

namespace {

// The only bits SetInterfaceSafetyOptions accepts in its mask, and what GetInterfaceSafetyOptions
// reports as supported for any interface the object has.
constexpr DWORD kSafetyOptions =
    INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;

// A null BSTR counts as an empty string in COM; mapping it to L"" keeps logging and std::wstring
// construction from ever receiving a null pointer.
const wchar_t* Text(BSTR s) {
    return s ? s : L"";
}

// Returns S_OK so a stub can return its result directly; a null out pointer is tolerated rather
// than written through.
HRESULT ClearOut(BSTR* out) {
    if (out)
        *out = nullptr;
    return S_OK;
}
HRESULT ClearOut(LONG* out) {
    if (out)
        *out = 0;
    return S_OK;
}

// How long StopVPN and the control's release wait for the monitors to end.
constexpr DWORD kStopWaitMs = 20000;
// FinalRelease runs 40 rounds, each waiting 500 ms, so a monitor that never ends holds the
// releasing thread for about 40 × 500 = 20000 ms, the same bound as kStopWaitMs.
constexpr DWORD kReleaseWaitStepMs = 500;
constexpr int kReleaseWaitSteps = 40;

// Items of an enumerator snapshot hold their own references.
void AddRefItem(IConnectionPoint* item) {
    // The overloads let CEnumSnapshot take and drop references the same way for both item kinds;
    // for CONNECTDATA the reference is on pUnk, and the cookie is copied as it is.
    item->AddRef();
}
void ReleaseItem(IConnectionPoint* item) {
    item->Release();
}
void AddRefItem(const CONNECTDATA& item) {
    item.pUnk->AddRef();
}
void ReleaseItem(const CONNECTDATA& item) {
    item.pUnk->Release();
}

// An enumerator over a snapshot of items (connection points or connections).
template <class IEnum, class Item>
class CEnumSnapshot final : public IEnum {
public:
    // The new object starts at zero references, so its creator must AddRef it, as MakeEnumerator
    // and Clone do. Each item gets one reference held by the snapshot, and the module's lock count
    // stays raised while the enumerator lives.
    explicit CEnumSnapshot(std::vector<Item> items, size_t position = 0)
        : items_(std::move(items)), position_(position) {
        for (const Item& item : items_)
            AddRefItem(item);
        OrvelModule().Lock();
    }
    // Drops the snapshot's own references; references already handed out by Next belong to the
    // callers.
    ~CEnumSnapshot() {
        for (const Item& item : items_)
            ReleaseItem(item);
        OrvelModule().Unlock();
    }
    CEnumSnapshot(const CEnumSnapshot&) = delete;
    CEnumSnapshot& operator=(const CEnumSnapshot&) = delete;

    // Answers IUnknown and the one enumerator interface, both through the same pointer.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == __uuidof(IEnum)) {
            *object = static_cast<IEnum*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs_));
    }
    // Deletes the object when the count reaches zero and returns the new count, read before
    // deletion.
    STDMETHODIMP_(ULONG) Release() override {
        LONG refs = InterlockedDecrement(&refs_);
        if (refs == 0)
            delete this;
        return static_cast<ULONG>(refs);
    }

    // fetched may be null only when count is 1. Each item handed out gets its own reference for
    // the caller to release. Example: 3 items, position 2, Next(2) copies one item, sets fetched
    // to 1 and returns S_FALSE; Next(0) returns S_OK with fetched 0.
    STDMETHODIMP Next(ULONG count, Item* out, ULONG* fetched) override {
        if (!out || (count > 1 && !fetched))
            return E_POINTER;
        ULONG n = 0;
        while (n < count && position_ < items_.size()) {
            out[n] = items_[position_++];
            AddRefItem(out[n]);
            ++n;
        }
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override {
        // Comparing with the remaining count keeps position_ from passing the end. Example: 3
        // items at position 1, Skip(5) sees 2 left, parks position_ at 3 and returns S_FALSE.
        size_t left = items_.size() - position_;
        if (count > left) {
            position_ = items_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }
    // The clone copies the items and the current position and takes its own references, so it
    // lives independently of this enumerator and is returned with one reference.
    STDMETHODIMP Clone(IEnum** clone) override {
        if (!clone)
            return E_POINTER;
        *clone = nullptr;
        try {
            auto* copy = new CEnumSnapshot(items_, position_);
            copy->AddRef();
            *clone = copy;
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

private:
    // The snapshot never changes after construction, so later connections or disconnections do not
    // affect an enumeration in progress.
    std::vector<Item> items_;
    size_t position_;
    volatile LONG refs_ = 0;
};

// On success *result holds the only reference; on allocation failure it stays null and
// E_OUTOFMEMORY is returned.
template <class IEnum, class Item>
HRESULT MakeEnumerator(std::vector<Item> items, IEnum** result) {
    if (!result)
        return E_POINTER;
    *result = nullptr;
    try {
        auto* enumerator = new CEnumSnapshot<IEnum, Item>(std::move(items));
        enumerator->AddRef();
        *result = enumerator;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Pages pass null, undefined or nothing for the unused IDispatch* parameters. The type
// library's argument conversion rejects VT_NULL for an interface pointer, so those
// arguments are turned into a null VT_DISPATCH before DispInvoke.
class NullableDispatchArgs {
public:
    // Returns the parameters to hand on: params itself, or a normalised copy kept here.
    DISPPARAMS* Normalise(ITypeInfo* typeInfo, DISPID id, WORD flags, DISPPARAMS* params) {
        // Named arguments, property access and null params are passed on untouched for DispInvoke
        // to handle as usual.
        if (!params || params->cNamedArgs != 0 || !(flags & DISPATCH_METHOD))
            return params;
        if (params->cArgs > 0 && !params->rgvarg)
            return params;
        std::vector<bool> nullable;
        // When the method cannot be found in the type information, the caller's parameters go on
        // unchanged.
        if (!DescribeParams(typeInfo, id, nullable))
            return params;
        UINT given = params->cArgs;
        // Surplus arguments are left for DispInvoke to reject with its usual error.
        if (given > nullable.size())
            return params;
        // Missing trailing arguments may only be interface pointers.
        for (size_t i = given; i < nullable.size(); ++i) {
            // Any missing parameter that is not an interface pointer leaves the call to
            // DispInvoke, which reports the missing argument.
            if (!nullable[i])
                return params;
        }
        // Missing parameters come last in the method, so they go at the front of the reversed
        // array. Example: three parameters and two given makes missing 1: args_[0] is the null
        // third parameter, rgvarg[0] (the second) lands in args_[1] and rgvarg[1] (the first) in
        // args_[2].
        args_.assign(nullable.size(), VARIANT{});
        // rgvarg holds the arguments last first; keep that order in the copy.
        size_t missing = nullable.size() - given;
        for (size_t i = 0; i < missing; ++i) {
            V_VT(&args_[i]) = VT_DISPATCH;
            V_DISPATCH(&args_[i]) = nullptr;
        }
        for (UINT i = 0; i < given; ++i) {
            // A plain structure copy: args_ never owns or clears these values, which stay owned by
            // the caller's params, so the normalised parameters are valid only while params is.
            VARIANT arg = params->rgvarg[i];
            size_t position = given - 1 - i;  // position from the first parameter
            if (nullable[position] && IsAbsent(arg)) {
                VariantInit(&arg);
                V_VT(&arg) = VT_DISPATCH;
                V_DISPATCH(&arg) = nullptr;
            }
            args_[missing + i] = arg;
        }
        // copy_ points into args_, so the returned pointer stays usable only while this object
        // lives, which is why Invoke keeps it alive across DispInvoke.
        copy_.rgvarg = args_.data();
        copy_.cArgs = static_cast<UINT>(args_.size());
        copy_.rgdispidNamedArgs = nullptr;
        copy_.cNamedArgs = 0;
        return &copy_;
    }

private:
    // Null, undefined or omitted; a variable passed by reference is looked through once.
    static bool IsAbsent(const VARIANT& arg) {
        // VT_ERROR with DISP_E_PARAMNOTFOUND is the standard marker for an omitted optional
        // argument; a by-reference variant whose pointer is null also counts as absent.
        const VARIANT* value = &arg;
        if (V_VT(value) == (VT_BYREF | VT_VARIANT)) {
            value = V_VARIANTREF(value);
            if (!value)
                return true;
        }
        return V_VT(value) == VT_NULL || V_VT(value) == VT_EMPTY ||
               (V_VT(value) == VT_ERROR && V_ERROR(value) == DISP_E_PARAMNOTFOUND);
    }

    // A pointer to a user-defined type is how the type library can describe a typed interface
    // pointer, so it counts as well.
    static bool IsInterfacePointer(const TYPEDESC& type) {
        if (type.vt == VT_DISPATCH || type.vt == VT_UNKNOWN)
            return true;
        return type.vt == VT_PTR && type.lptdesc && type.lptdesc->vt == VT_USERDEFINED;
    }

    // The [in] parameters of method id: true where one is an interface pointer.
    static bool DescribeParams(ITypeInfo* typeInfo, DISPID id, std::vector<bool>& nullable) {
        // The type attributes are released as soon as the function count is read. Each function
        // description is scanned for a method (not a property accessor) with this DISPID; its
        // [retval] parameter is skipped because script callers never pass it.
        TYPEATTR* attr = nullptr;
        if (FAILED(typeInfo->GetTypeAttr(&attr)))
            return false;
        WORD functions = attr->cFuncs;
        typeInfo->ReleaseTypeAttr(attr);
        for (UINT index = 0; index < functions; ++index) {
            FUNCDESC* desc = nullptr;
            // A function whose description cannot be read is skipped rather than failing the
            // search.
            if (FAILED(typeInfo->GetFuncDesc(index, &desc)))
                continue;
            bool found = desc->memid == id && desc->invkind == INVOKE_FUNC;
            if (found) {
                for (SHORT p = 0; p < desc->cParams; ++p) {
                    const ELEMDESC& param = desc->lprgelemdescParam[p];
                    if (param.paramdesc.wParamFlags & PARAMFLAG_FRETVAL)
                        continue;
                    nullable.push_back(IsInterfacePointer(param.tdesc));
                }
            }
            typeInfo->ReleaseFuncDesc(desc);
            if (found)
                return true;
        }
        return false;
    }

    std::vector<VARIANT> args_;
    DISPPARAMS copy_{};
};

}  // namespace

// ---- CProxy_ICRozerirOzuzadHelperEvents ----

STDMETHODIMP CProxy_ICRozerirOzuzadHelperEvents::QueryInterface(REFIID iid, void** object) {
    // Only IUnknown and IConnectionPoint are answered; the connection point does not hand out the
    // control's other interfaces.
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// The connection point has no count of its own: its references are the control's, so a held
// connection point keeps the control alive.
STDMETHODIMP_(ULONG) CProxy_ICRozerirOzuzadHelperEvents::AddRef() {
    return owner_->AddRef();
}
STDMETHODIMP_(ULONG) CProxy_ICRozerirOzuzadHelperEvents::Release() {
    return owner_->Release();
}

STDMETHODIMP CProxy_ICRozerirOzuzadHelperEvents::GetConnectionInterface(IID* iid) {
    if (!iid)
        return E_POINTER;
    *iid = DIID__ICRozerirOzuzadHelperEvents;
    return S_OK;
}

// Returns the control through its own QueryInterface, with a reference for the caller.
STDMETHODIMP CProxy_ICRozerirOzuzadHelperEvents::GetConnectionPointContainer(
    IConnectionPointContainer** container) {
    if (!container)
        return E_POINTER;
    return owner_->QueryInterface(IID_IConnectionPointContainer,
                                  reinterpret_cast<void**>(container));
}

// The cookie is cleared first so every failure leaves 0. The sink must answer the event
// dispinterface, and that interface pointer is what is kept. A cookie is consumed only after the
// insertion succeeds, so a failed insertion leaves nextCookie_ unchanged.
STDMETHODIMP CProxy_ICRozerirOzuzadHelperEvents::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie)
        return E_POINTER;
    *cookie = 0;
    if (!sink)
        return E_POINTER;
    ComPtr<IUnknown> events;
    if (FAILED(sink->QueryInterface(DIID__ICRozerirOzuzadHelperEvents,
                                    reinterpret_cast<void**>(events.Put())))) {
        return CONNECT_E_CANNOTCONNECT;
    }
    try {
        sinks_.emplace_back(nextCookie_, events);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    *cookie = nextCookie_++;
    return S_OK;
}

// A cookie that is unknown or already removed gives CONNECT_E_NOCONNECTION.
STDMETHODIMP CProxy_ICRozerirOzuzadHelperEvents::Unadvise(DWORD cookie) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->first == cookie) {
            ComPtr<IUnknown> sink = std::move(it->second);  // released after the list is consistent
            sinks_.erase(it);
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

// The enumerator takes its own references on the listed sinks, so an Unadvise during enumeration
// does not invalidate it; a null connections pointer gives E_POINTER from MakeEnumerator.
STDMETHODIMP CProxy_ICRozerirOzuzadHelperEvents::EnumConnections(IEnumConnections** connections) {
    try {
        std::vector<CONNECTDATA> items;
        for (const auto& sink : sinks_)
            items.push_back(CONNECTDATA{sink.second.Get(), sink.first});
        return MakeEnumerator(std::move(items), connections);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- CCRozerirOzuzadHelper: life cycle ----

CCRozerirOzuzadHelper::CCRozerirOzuzadHelper(IUnknown* outer)
    : inner_(this), outer_(outer ? outer : &inner_), connectionPoint_(this) {
    // Paired with the Unlock in the destructor, so the module's lock count covers every live
    // control.
    OrvelModule().Lock();
}

CCRozerirOzuzadHelper::~CCRozerirOzuzadHelper() {
    OrvelModule().Unlock();
}

HRESULT CCRozerirOzuzadHelper::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    // An aggregated object may only be asked for IUnknown, since the outer object must receive the
    // inner unknown.
    if (outer && iid != IID_IUnknown)
        return CLASS_E_NOAGGREGATION;
    CCRozerirOzuzadHelper* helper = new (std::nothrow) CCRozerirOzuzadHelper(outer);
    if (!helper)
        return E_OUTOFMEMORY;
    // The temporary reference keeps the object alive across QueryInterface: on failure the Release
    // below deletes it, on success the caller holds the only reference.
    helper->inner_.AddRef();
    HRESULT hr = helper->inner_.QueryInterface(iid, object);
    // An object that was never handed out has no page behind it: destroying it must not run
    // the stop handshake, which would stop another page's monitor and hold this thread.
    helper->handedOut_ = SUCCEEDED(hr);
    helper->inner_.Release();
    return hr;
}

// IUnknown is answered with the inner unknown itself, which an aggregating object needs to control
// this object's lifetime; other interfaces go through InternalQueryInterface.
STDMETHODIMP CCRozerirOzuzadHelper::NonDelegatingUnknown::QueryInterface(REFIID iid,
                                                                         void** object) {
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown) {
        *object = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    return owner_->InternalQueryInterface(iid, object);
}

STDMETHODIMP_(ULONG) CCRozerirOzuzadHelper::NonDelegatingUnknown::AddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&owner_->refs_));
}

// After deletion the count computed before it is returned, so 0 is reported once the object is
// gone.
STDMETHODIMP_(ULONG) CCRozerirOzuzadHelper::NonDelegatingUnknown::Release() {
    LONG refs = InterlockedDecrement(&owner_->refs_);
    if (refs == 0) {
        // Guard against a reference taken and dropped again during FinalRelease.
        owner_->refs_ = 1;
        if (owner_->handedOut_)
            owner_->FinalRelease();
        delete owner_;
    }
    return static_cast<ULONG>(refs);
}

// IDispatch and the control's own interface share one pointer. The reference is taken through the
// found interface, so for those interfaces it goes to outer_, the inner unknown when not
// aggregated.
HRESULT CCRozerirOzuzadHelper::InternalQueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    void* found = nullptr;
    if (iid == IID_IUnknown) {
        found = static_cast<IUnknown*>(&inner_);
    } else if (iid == IID_IDispatch || iid == IID_ICRozerirOzuzadHelper) {
        found = static_cast<ICRozerirOzuzadHelper*>(this);
    } else if (iid == IID_ISupportErrorInfo) {
        found = static_cast<ISupportErrorInfo*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
        found = static_cast<IConnectionPointContainer*>(this);
    } else if (iid == IID_IObjectWithSite) {
        found = static_cast<IObjectWithSite*>(this);
    } else if (iid == IID_IObjectSafety) {
        found = static_cast<IObjectSafety*>(this);
    }
    *object = found;
    if (!found)
        return E_NOINTERFACE;
    static_cast<IUnknown*>(found)->AddRef();
    return S_OK;
}

// Probes for the interface and drops the reference at once; the safety-option methods use it to
// reject interfaces the object does not have.
bool CCRozerirOzuzadHelper::Supports(REFIID iid) {
    void* object = nullptr;
    if (FAILED(InternalQueryInterface(iid, &object)))
        return false;
    static_cast<IUnknown*>(object)->Release();
    return true;
}

// These delegate to outer_, which is the aggregating object's unknown or, without aggregation,
// this object's inner unknown.
STDMETHODIMP CCRozerirOzuzadHelper::QueryInterface(REFIID iid, void** object) {
    return outer_->QueryInterface(iid, object);
}
STDMETHODIMP_(ULONG) CCRozerirOzuzadHelper::AddRef() {
    return outer_->AddRef();
}
STDMETHODIMP_(ULONG) CCRozerirOzuzadHelper::Release() {
    return outer_->Release();
}

void CCRozerirOzuzadHelper::Initialize(const std::wstring& host, uint16_t port,
                                       const std::wstring& cookie, uint16_t browserType) {
    // The cookie is logged masked; host and port as given.
    ORVEL_LOG(LOG_INFO, L"Initialize: host %s, port: %u, cookie: %s\n", host.c_str(),
              static_cast<unsigned>(port), MaskCookieList(cookie).c_str());
    // These values are module-wide, shared by every control in the process; each call resets the
    // warning values and re-enables both dialogs.
    g_uIdleWarningValue = 0;
    g_uLifeWarningValue = 0;
    g_uLifeEnlargeValue = 0;
    g_bEnableIdleDialog = 1;
    g_bEnableLifeDialog = 1;
    g_strHost = host;
    g_uPort = port;
    g_strCookie = cookie;
    g_uBrowserType = browserType;
    ORVEL_LOG(LOG_INFO, L"Initialize: finished\n");
}

void CCRozerirOzuzadHelper::FinalRelease() {
    ORVEL_LOGA(LOG_INFO, "ActiveX: FinalRelease %p\n", static_cast<void*>(this));
    // Polls with a zero wait and otherwise waits 500 ms per round; when the monitors never end,
    // the loop gives up after about 20 s and the object is deleted anyway.
    const StoppingMonitors stopping = RequestMonitorStop();
    for (int i = 0; i < kReleaseWaitSteps; ++i) {
        if (stopping.WaitForEnd(0)) {
            ORVEL_LOGA(LOG_INFO, "ActiveX: FinalRelease %p, thread break\n",
                       static_cast<void*>(this));
            break;
        }
        ORVEL_LOGA(LOG_INFO, "ActiveX: FinalRelease %p, thread is running\n",
                   static_cast<void*>(this));
        stopping.WaitForEnd(kReleaseWaitStepMs);
    }
}

// ---- IDispatch ----

STDMETHODIMP CCRozerirOzuzadHelper::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 1;
    return S_OK;
}

// Only index 0 exists; the locale is ignored.
STDMETHODIMP CCRozerirOzuzadHelper::GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) {
    if (!typeInfo)
        return E_POINTER;
    *typeInfo = nullptr;
    if (index != 0)
        return DISP_E_BADINDEX;
    return OrvelModule().GetHelperTypeInfo(typeInfo);
}

STDMETHODIMP CCRozerirOzuzadHelper::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                                  DISPID* ids) {
    // IDispatch requires IID_NULL here; names are resolved against the control's type information.
    if (iid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    ComPtr<ITypeInfo> typeInfo;
    HRESULT hr = OrvelModule().GetHelperTypeInfo(typeInfo.Put());
    if (FAILED(hr))
        return hr;
    return DispGetIDsOfNames(typeInfo.Get(), names, count, ids);
}

STDMETHODIMP CCRozerirOzuzadHelper::Invoke(DISPID id, REFIID iid, LCID, WORD flags,
                                           DISPPARAMS* params, VARIANT* result,
                                           EXCEPINFO* exception, UINT* argError) {
    if (iid != IID_NULL)
        return DISP_E_UNKNOWNINTERFACE;
    try {
        ComPtr<ITypeInfo> typeInfo;
        HRESULT hr = OrvelModule().GetHelperTypeInfo(typeInfo.Put());
        if (FAILED(hr))
            return hr;
        // nullable must outlive DispInvoke because args may point into it.
        NullableDispatchArgs nullable;
        DISPPARAMS* args = nullable.Normalise(typeInfo.Get(), id, flags, params);
        return DispInvoke(static_cast<ICRozerirOzuzadHelper*>(this), typeInfo.Get(), id, flags,
                          args, result, exception, argError);
    } catch (const std::bad_alloc&) {
        // Exceptions are turned into HRESULTs here because they must not cross the COM boundary.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// ---- ICRozerirOzuzadHelper ----

STDMETHODIMP CCRozerirOzuzadHelper::DetectSession(BSTR bstrHost, unsigned short uPort,
                                                  BSTR bstrCookieAndLanguage,
                                                  unsigned short uBrowserType,
                                                  unsigned short uRefreshInterval,
                                                  unsigned int uExtensionValue, IDispatch*) {
    try {
        ORVEL_LOG(LOG_INFO,
                  L"DetectVPNAndInstall:%p: host: %s, port:%d, session and language: %s, "
                  L"Browser:%d, Interval:%d, "
                  L"Extension:%d\n",
                  static_cast<void*>(this), Text(bstrHost), uPort,
                  MaskPackedSession(Text(bstrCookieAndLanguage)).c_str(), uBrowserType,
                  uRefreshInterval, uExtensionValue);
        InitializeSessionThreadStatusPath();
        // A zero interval from the page means 5000.
        const uint16_t interval = uRefreshInterval != 0 ? uRefreshInterval : 5000;
        g_uRefreshInterval = interval;

        // SysStringLen gives 0 for a null BSTR, so an absent argument unpacks as empty.
        PackedSessionValues values =
            UnpackSessionString(bstrCookieAndLanguage, SysStringLen(bstrCookieAndLanguage));
        ORVEL_LOG(LOG_INFO, L"DetectVPNAndInstall: cookie:%s, language:%s, browserType:%s\n",
                  MaskCookieList(values.cookie).c_str(), values.language.c_str(),
                  values.browserType.c_str());
        // Rejected input ends the call with S_OK and no monitor; the page cannot tell it from
        // success.
        if (!IsCleanSessionInput(Text(bstrHost), values)) {
            return S_OK;
        }

        // Globals are written only after the checks, so rejected input leaves the previous call's
        // values in place.
        Initialize(Text(bstrHost), uPort, values.cookie, uBrowserType);
        g_uLifeExtensionByUser = uExtensionValue;

        // The monitor works for this call's page from now on, whatever later calls write.
        SessionTarget target;
        target.portal.host = Text(bstrHost);
        target.portal.port = uPort;
        target.portal.cookie = values.cookie;
        target.browserType = uBrowserType;
        target.refreshInterval = interval;
        target.lifeExtensionByUser = uExtensionValue;
        StartSessionMonitor(target);
    } catch (...) {
        // The page is never told: the call succeeds without a monitor.
        ORVEL_LOGA(LOG_ERROR, "DetectVPNAndInstall: failed with an exception\n");
    }
    return S_OK;
}

// Only logs; nothing is uninstalled.
STDMETHODIMP CCRozerirOzuzadHelper::UninstallVPN(IDispatch*) {
    ORVEL_LOG(LOG_INFO, L"RAV UvirurI: UninstallVPN: start...\n");
    return S_OK;
}

STDMETHODIMP CCRozerirOzuzadHelper::StartVPN(BSTR bstrHost, unsigned short uPort, BSTR bstrCookie,
                                             BSTR bstrVersion, BSTR bstrPortalLanguage, LONG lFlag,
                                             LONG* pRet) {
    // The result is cleared before anything else, so it is 0 on every path; the call only logs its
    // arguments.
    ClearOut(pRet);
    try {
        ORVEL_LOG(LOG_INFO,
                  L"StartVPN and after upgrade: host:%s, port:%d, cookie:%s, version:%s, "
                  L"bstrPortalLanguage:%s, flag:%d\n",
                  Text(bstrHost), uPort, MaskCookieList(Text(bstrCookie)).c_str(),
                  Text(bstrVersion), Text(bstrPortalLanguage), static_cast<int>(lFlag));
    } catch (...) {
        // A line that cannot be built is not written; the call still succeeds.
    }
    return S_OK;
}

STDMETHODIMP CCRozerirOzuzadHelper::StopVPN() {
    ORVEL_LOGA(LOG_INFO, "stop session extension\n");
    // Waits at most 20 s; whether the monitors ended is not reported, the call always succeeds.
    RequestMonitorStop().WaitForEnd(kStopWaitMs);
    return S_OK;
}

STDMETHODIMP CCRozerirOzuzadHelper::AttachEvent(BSTR, IDispatch*) {
    // Only logs; the event name and handler are ignored.
    ORVEL_LOGA(LOG_INFO, "ActiveX: AttachEvent %s enter, this: %p\n",
               "CCRozerirOzuzadHelper::AttachEvent", static_cast<void*>(this));
    return S_OK;
}

STDMETHODIMP CCRozerirOzuzadHelper::DetachEvent(BSTR) {
    ORVEL_LOGA(LOG_INFO, "ActiveX: DetachEvent %s enter, this:%p\n",
               "CCRozerirOzuzadHelper::DetachEvent", static_cast<void*>(this));
    return S_OK;
}

// The remaining methods keep the interface's shape for pages written against it: they succeed
// at once. Their out-parameters are always set (a null BSTR or 0), so a native caller never
// frees or reads what it happened to pass in; a script sees an empty value.
STDMETHODIMP CCRozerirOzuzadHelper::GetUILanguage(BSTR, BSTR, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetLaunchCommandCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetLaunchCommand(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetDisconnectCommandCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetDisconnectCommand(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetHostMapCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetHostMap(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetVirtualIP(BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetNetMask(BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetDNSServerCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetDNSServer(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetWINSServerCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetWINSServer(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetSearchDomainCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetSearchDomain(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetNetworkZoneCount(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetNetworkZone(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetAppVersion(BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetVPNFlag(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetVPNStatus(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetLastError(LONG* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetLastErrorString(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetVPNStatusString(LONG, BSTR* result) {
    return ClearOut(result);
}
STDMETHODIMP CCRozerirOzuzadHelper::GetHostServer(BSTR* result) {
    return ClearOut(result);
}
// Ignores its argument and does nothing.
STDMETHODIMP CCRozerirOzuzadHelper::BrowserExitNotify(unsigned short) {
    return S_OK;
}
STDMETHODIMP CCRozerirOzuzadHelper::GetKULLanguage(BSTR, BSTR, BSTR* result) {
    return ClearOut(result);
}

// ---- ISupportErrorInfo ----

STDMETHODIMP CCRozerirOzuzadHelper::InterfaceSupportsErrorInfo(REFIID iid) {
    // Only the control's own interface reports support for error information.
    return iid == IID_ICRozerirOzuzadHelper ? S_OK : S_FALSE;
}

// ---- IConnectionPointContainer ----

STDMETHODIMP CCRozerirOzuzadHelper::EnumConnectionPoints(IEnumConnectionPoints** points) {
    // The single connection point is listed; the enumerator's reference on it goes to the control.
    try {
        std::vector<IConnectionPoint*> items{&connectionPoint_};
        return MakeEnumerator(std::move(items), points);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

STDMETHODIMP CCRozerirOzuzadHelper::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
    if (!point)
        return E_POINTER;
    *point = nullptr;
    // Only the event dispinterface has a connection point.
    if (iid != DIID__ICRozerirOzuzadHelperEvents)
        return CONNECT_E_NOCONNECTION;
    *point = &connectionPoint_;
    connectionPoint_.AddRef();
    return S_OK;
}

// ---- IObjectWithSite ----

STDMETHODIMP CCRozerirOzuzadHelper::SetSite(IUnknown* site) {
    // The stored site is what GetSite queries; while it is null, GetSite answers E_FAIL.
    site_ = site;
    return S_OK;
}

STDMETHODIMP CCRozerirOzuzadHelper::GetSite(REFIID iid, void** site) {
    if (!site)
        return E_POINTER;
    *site = nullptr;
    if (!site_)
        return E_FAIL;
    return site_->QueryInterface(iid, site);
}

// ---- IObjectSafety ----

STDMETHODIMP CCRozerirOzuzadHelper::GetInterfaceSafetyOptions(REFIID iid, DWORD* supported,
                                                              DWORD* enabled) {
    // Both out pointers are required. For an interface the object lacks, both are set to 0;
    // otherwise enabled reports this object's own options.
    if (!supported || !enabled)
        return E_POINTER;
    if (!Supports(iid)) {
        *supported = 0;
        *enabled = 0;
        return E_NOINTERFACE;
    }
    *supported = kSafetyOptions;
    *enabled = safetyOptions_;
    return S_OK;
}

STDMETHODIMP CCRozerirOzuzadHelper::SetInterfaceSafetyOptions(REFIID iid, DWORD mask,
                                                              DWORD enabled) {
    // A mask with any bit outside kSafetyOptions is refused before the interface is checked.
    if (mask & ~kSafetyOptions)
        return E_FAIL;
    if (!Supports(iid))
        return E_NOINTERFACE;
    // Only masked bits change. Example: with options at 0, mask of both bits and enabled of
    // INTERFACESAFE_FOR_UNTRUSTED_CALLER, the result is INTERFACESAFE_FOR_UNTRUSTED_CALLER alone.
    safetyOptions_ = (safetyOptions_ & ~mask) | (enabled & mask);
    return S_OK;
}
