// The portal request driver: one request of the session-extension service, over the tunnel,
// directly or through a proxy, with the proxy credential ladder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include <oaidl.h>

#include "common/PortalTarget.h"
#include "common/ProxySettings.h"
#include "common/RoadResult.h"
#include "tunnel/PortalRequestContext.h"

// Sends the operation text sessionTypeName (for example "get-timeleft") to the gateway's
// session-extension service and returns the reply body, or an empty text on any failure.
// Blocking; runs on the monitor thread. The first form asks the gateway the session state names.
std::wstring SendHttpRequestByURL(const std::wstring& sessionTypeName);
std::wstring SendHttpRequestByURL(const PortalTarget& target, const std::wstring& sessionTypeName);
// The same request with its outcome: *reply receives the reply body's text (empty on failure).
RoadResult SendPortalRequest(const PortalTarget& target, const std::wstring& sessionTypeName,
                             std::wstring* reply);

// Shows a standard message box that closes itself after seconds. With asynchronous set it is
// shown on a new thread and 1 is returned at once; otherwise the box's result.
int ShowTimedMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT style,
                        UINT seconds, bool asynchronous);

// The caption of the driver's message boxes.
extern const wchar_t kPortalMessageCaption[];

// Test seam: replaces the tunnel download of each attempt (the downloader is still made and
// initialised). Returns the attempt's result, with the body on success (kProxyAuth and
// kProxyAuthDomain ask for proxy credentials); context is the request's. nullptr restores the
// real download; the previous one is returned.
using PortalDownloadFunction = RoadResult (*)(const std::wstring& sessionTypeName, BSTR* body,
                                              PortalRequestContext* context);
PortalDownloadFunction SetPortalDownloadFunction(PortalDownloadFunction fn);

// The road of one request: fills settings (reset to discover, automatic scheme) with the way to
// the target. The default reads the browser proxy the capture saved in the user's Proxy.ini.
// Test seam: one Proxy.ini cannot name two roads at once, so a test with two requesters in one
// process gives each target its own road here. nullptr restores the default; the previous one
// is returned.
using PortalRoadFunction = void (*)(const PortalTarget& target, ProxySettings* settings);
PortalRoadFunction SetPortalRoadFunction(PortalRoadFunction fn);
// The default road: the one Proxy.ini names.
void ChooseRoadFromProxyIni(const PortalTarget& target, ProxySettings* settings);
