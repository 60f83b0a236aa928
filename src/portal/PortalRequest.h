// The portal request driver: one request of the session-extension service, over the tunnel,
// directly or through a proxy, with the proxy credential ladder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include <oaidl.h>

#include "common/PortalTarget.h"
#include "common/ProxySettings.h"

// Sends the operation text sessionTypeName (for example "get-timeleft") to the gateway's
// session-extension service and returns the reply body, or an empty text on any failure.
// Blocking; runs on the monitor thread. The first form asks the gateway the session state names.
std::wstring SendHttpRequestByURL(const std::wstring& sessionTypeName);
std::wstring SendHttpRequestByURL(const PortalTarget& target, const std::wstring& sessionTypeName);

// Shows a standard message box that closes itself after seconds. With asynchronous set it is
// shown on a new thread and 1 is returned at once; otherwise the box's result.
int ShowTimedMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT style,
                        UINT seconds, bool asynchronous);

// The caption of the driver's message boxes.
extern const wchar_t kPortalMessageCaption[];

// Test seam: replaces the tunnel download of each attempt (the downloader is still made and
// initialised). Returns 0 with the body, or non-zero with the code in *errorOut (802 and 803 ask
// for proxy credentials). nullptr restores the real download; the previous one is returned.
using PortalDownloadFunction = uint32_t (*)(const std::wstring& sessionTypeName, BSTR* body,
                                            uint32_t* errorOut, ProxySettings* settings);
PortalDownloadFunction SetPortalDownloadFunction(PortalDownloadFunction fn);
