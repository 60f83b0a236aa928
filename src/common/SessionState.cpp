/*
 * Defines the shared session variables declared in the header, each starting empty or zero, and
 * builds a portal target from the current host, port and cookie.
 */
#include "common/SessionState.h"

#include "common/PortalTarget.h"

SharedWString g_strHost;
std::atomic<uint16_t> g_uPort{0};
SharedWString g_strCookie;
std::atomic<uint32_t> g_uBrowserType{0};
std::atomic<uint16_t> g_uRefreshInterval{0};
std::atomic<uint32_t> g_uIdleWarningValue{0};
std::atomic<uint32_t> g_uLifeWarningValue{0};
std::atomic<uint32_t> g_uLifeEnlargeValue{0};
std::atomic<uint32_t> g_uLifeExtensionByUser{0};
std::atomic<uint32_t> g_bEnableIdleDialog{0};
std::atomic<uint32_t> g_bEnableLifeDialog{0};
std::atomic<uint32_t> g_bExitThread{0};
std::atomic<uint32_t> g_bThreadRunning{0};
std::atomic<uint32_t> g_uIdleTime{0};
std::atomic<uint32_t> g_uLifeTime{0};
std::atomic<uint32_t> g_uTimeLeft{0};
std::atomic<uint32_t> g_uTimerId{0};
SharedWString g_strWarningText;

PortalTarget PortalTarget::FromSessionState() {
    PortalTarget target;
    // Each of the three is read on its own, by a locked copy or an atomic load, not as one
    // snapshot.
    target.host = g_strHost.get();
    target.port = g_uPort.load();
    target.cookie = g_strCookie.get();
    return target;
}
