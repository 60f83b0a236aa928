/*
 * Implements the client side of the gateway's session-extension service. Each protocol step builds
 * an operation text and sends it through one request function held in an atomic pointer, which can
 * be swapped. The reply is read as comma-separated "name:value" items by GetSettingByString.
 * GetCommonConfig reads the warning thresholds and picks the life-extension allowance that the
 * caller later passes to ResetLifeTimeout. SessionTarget takes its values from process-wide
 * atomics, loading each one separately.
 */
#include "session/SessionProtocol.h"

#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "common/Loglib.h"
#include "common/SessionState.h"
#include "common/Utility.h"
#include "common/SecretMask.h"
#include "portal/PortalRequest.h"

namespace {

// The portal request driver.
std::wstring DefaultSessionRequest(const PortalTarget& target,
                                   const std::wstring& sessionTypeName) {
    return SendHttpRequestByURL(target, sessionTypeName);
}

// Atomic so that one thread can swap the function with SetSessionRequestFunction while another
// calls SendSessionRequest. It starts at the default driver and is never null.
std::atomic<SessionRequestFunction> g_requestFunction{&DefaultSessionRequest};

// Removes U+0020 (only) from both ends.
std::wstring TrimBlanks(std::wstring text) {
    TrimSpaces(text);
    return text;
}

// The text after the first ":" (or the whole item), with blanks, leading "{" and trailing "}"
// removed in that order.
std::wstring ItemValue(const std::wstring& item) {
    size_t colon = item.find(L':');
    // Worked example: " life_left: {300} " becomes " {300} " after the colon, then "{300}", then
    // "300}", then "300". An item with no colon is treated as a value in full.
    std::wstring value = TrimBlanks(colon == std::wstring::npos ? item : item.substr(colon + 1));
    size_t first = value.find_first_not_of(L'{');
    // A value made only of braces, such as "{}", ends as an empty text, and ValueNumber reads that
    // as 0.
    value = first == std::wstring::npos ? std::wstring() : value.substr(first);
    size_t last = value.find_last_not_of(L'}');
    value = last == std::wstring::npos ? std::wstring() : value.substr(0, last + 1);
    return TrimBlanks(value);
}

// Reads the value the way strtol with base 10 reads its narrow form; no digits give 0.
int32_t ValueNumber(const std::wstring& value) {
    const std::string narrow = WideToMultiByteString(value, CP_ACP);
    // strtol skips leading whitespace, takes an optional sign and stops at the first non-digit. So
    // "12s" gives 12 and "abc" or "" gives 0.
    return static_cast<int32_t>(std::strtol(narrow.c_str(), nullptr, 10));
}

}  // namespace

SessionTarget SessionTarget::FromSessionState() {
    SessionTarget target;
    target.portal = PortalTarget::FromSessionState();
    target.browserType = g_uBrowserType.load();
    target.refreshInterval = g_uRefreshInterval.load();
    target.lifeExtensionByUser = g_uLifeExtensionByUser.load();
    return target;
}

SessionRequestFunction SetSessionRequestFunction(SessionRequestFunction fn) {
    // A null argument is replaced by the default, which is what keeps the call through
    // g_requestFunction in SendSessionRequest from ever going through null.
    return g_requestFunction.exchange(fn ? fn : &DefaultSessionRequest);
}

std::wstring SendSessionRequest(const PortalTarget& target, const std::wstring& sessionTypeName) {
    return g_requestFunction.load()(target, sessionTypeName);
}

int32_t GetSettingByString(const wchar_t* reply, const wchar_t* key) {
    if (reply == nullptr || key == nullptr) {
        ORVEL_LOG(LOG_ERROR, L"lpWebContent or lpStringType is NULL\n");
        return 0;
    }
    ORVEL_LOG(LOG_INFO, L"GetSettingByString: string:%s, session_type:%s\n",
              MaskSessionValues(reply).c_str(), key);

    const std::wstring text(reply);
    const std::wstring wanted(key);
    int32_t result = 0;
    size_t start = 0;
    // The condition is <= so that the final item, which ends at text.size() with no comma, is
    // still read. Setting start to size + 1 ends the loop. An empty reply yields one empty item
    // and a result of 0.
    while (start <= text.size()) {
        size_t comma = text.find(L',', start);
        size_t end = comma == std::wstring::npos ? text.size() : comma;
        std::wstring item = TrimBlanks(text.substr(start, end - start));
        start = end + 1;
        // Empty items are skipped, such as those from ",," or from a trailing comma.
        if (item.empty()) {
            continue;
        }
        ORVEL_LOG(LOG_INFO, L"GetSettingByString: %s\n", MaskSessionValues(item).c_str());
        // The match is on a substring, so any item containing "ret" anywhere in its text is
        // treated as a status item.
        if (ContainsNoCase(item, L"ret")) {
            std::wstring status = ItemValue(item);
            ORVEL_LOG(LOG_INFO, L"GetSettingByString: Ret:%s\n", status.c_str());
            // A status other than "1" stops the scan but keeps any value read before it.
            // "idle_left:5,ret:0" gives 5, while "ret:0,idle_left:5" gives 0.
            if (::_wcsicmp(status.c_str(), L"1") != 0) {
                break;
            }
        }
        // A substring match: key "life" would also match "life_left" and "life_warning". A later
        // match overwrites an earlier one, so the last match wins.
        if (ContainsNoCase(item, wanted)) {
            std::wstring value = ItemValue(item);
            ORVEL_LOG(LOG_INFO, L"GetSettingByString: value:%s\n",
                      MaskSessionValues(value).c_str());
            result = ValueNumber(value);
        }
    }
    ORVEL_LOG(LOG_INFO, L"GetSettingByString: Value:%d\n", result);
    return result;
}

int GetCommonConfig(const SessionTarget& target, uint32_t& idleWarning, uint32_t& lifeWarning,
                    uint32_t& lifeEnlarge) {
    std::wstring reply = SendSessionRequest(target.portal, L"warning-time");
    // An empty reply is how the request function reports failure. The outputs are left untouched
    // and 0 is returned.
    if (reply.empty()) {
        ORVEL_LOG(LOG_INFO, L"GetCommonConfig failed, cannot get valid response from server.\n");
        return 0;
    }
    // Each key rescans the whole reply. A missing key gives 0, and a negative value becomes a
    // large unsigned number through the cast.
    idleWarning = static_cast<uint32_t>(GetSettingByString(reply.c_str(), L"idle_warning"));
    lifeWarning = static_cast<uint32_t>(GetSettingByString(reply.c_str(), L"life_warning"));

    // A page value of up to one day is the allowance itself; otherwise the gateway's counts.
    const uint32_t byUser = target.lifeExtensionByUser;
    // Worked example: a page value of 3600 becomes lifeEnlarge = 3600 without reading the reply. A
    // page value of 0 or 90000 falls through to the gateway's "life_extension" item.
    if (byUser > 0 && byUser <= 86400) {
        ORVEL_LOG(LOG_INFO,
                  L"GetCommonConfig: g_uLifeExtensionByUser:%d, valid, no need get the setting "
                  L"from VX\n",
                  byUser);
        lifeEnlarge = byUser;
    } else {
        ORVEL_LOG(LOG_INFO,
                  L"GetCommonConfig: g_uLifeExtensionByUser:%d, invalid, i will get from VX.\n",
                  byUser);
        lifeEnlarge = static_cast<uint32_t>(GetSettingByString(reply.c_str(), L"life_extension"));
    }
    return 1;
}

int GetLeftTimeValue(const SessionTarget& target, uint32_t& idleLeft, uint32_t& lifeLeft) {
    std::wstring reply = SendSessionRequest(target.portal, L"get-timeleft");
    if (reply.empty()) {
        ORVEL_LOG(LOG_INFO, L"GetLeftTimeValue failed.\n");
        return 0;
    }
    idleLeft = static_cast<uint32_t>(GetSettingByString(reply.c_str(), L"idle_left"));
    lifeLeft = static_cast<uint32_t>(GetSettingByString(reply.c_str(), L"life_left"));
    ORVEL_LOG(LOG_INFO, L"GetLeftTimeValue: idle_left:%d, life_left:%d\n", idleLeft, lifeLeft);
    // A zero in either value gives 0, even though both outputs were already written. A missing key
    // reads as zero, so it also gives 0.
    return idleLeft != 0 && lifeLeft != 0 ? 1 : 0;
}

int ResetIdleTimeout(const SessionTarget& target) {
    std::wstring reply = SendSessionRequest(target.portal, L"reset-idle");
    if (reply.empty()) {
        ORVEL_LOG(LOG_WARNING, L"ResetIdleTimeout failed.\n");
        return 0;
    }
    ORVEL_LOG(LOG_INFO, L"ResetIdleTimeout success: %s\n", reply.c_str());
    return 1;
}

int ResetLifeTimeout(const SessionTarget& target, uint32_t lifeEnlarge) {
    const uint32_t byUser = target.lifeExtensionByUser;
    const uint32_t allowance = lifeEnlarge;
    ORVEL_LOG(LOG_INFO, L"ResetLifeTimeout : g_uLifeExtensionByUser:%d, g_uLifeEnlargeValue:%d\n",
              byUser, allowance);

    // Ask for exactly the page's value when the gateway's allowance covers it.
    std::wstring operation = L"extend-life";
    // Worked example: page value 1800 with allowance 3600 sends "extend-life?exttime=1800". Page
    // value 0, or 7200 against 3600, sends a bare "extend-life". When GetCommonConfig took the
    // page value as the allowance, the two are equal, so the parameter is always added.
    if (byUser != 0 && byUser <= allowance) {
        operation += L"?exttime=" + std::to_wstring(static_cast<int>(byUser));
    }

    std::wstring reply = SendSessionRequest(target.portal, operation);
    if (reply.empty()) {
        ORVEL_LOG(LOG_WARNING, L"ResetLifeTimeout failed.\n");
        return 0;
    }
    ORVEL_LOG(LOG_INFO, L"ResetLifeTimeout success: %s\n", reply.c_str());
    return 1;
}
