// Converts the script and URL to ANSI text and asks ParseProxyAndSet for the proxy, always in this
// process and never through the helper. It then records the host, the port and the running flag in
// the outside section of Proxy.ini of kind 0. The file is created first when it is missing, and
// nothing is written when that creation fails.
#define ORVEL_LOG_FILE L"KULInit.cpp"

#include "proxy/KULInit.h"

#include <windows.h>

#include <string>

#include "common/INIFile.h"
#include "common/Loglib.h"
#include "common/Utility.h"
#include "proxy/ProxyIniFile.h"
#include "proxy/ProxyScript.h"
#include "proxy/ProxyText.h"

void KULInit::OnSave(const wchar_t* pacScript, const wchar_t* url) {
    const std::string script =
        WideToMultiByteString(std::wstring(pacScript ? pacScript : L""), CP_ACP);
    const std::string target = WideToMultiByteString(std::wstring(url ? url : L""), CP_ACP);
    if (!EnsureProxyIni(0, L"CBrowserProxySetting::OnSave: ")) {
        return;
    }
    INIFile ini(ProxyIniPath(0));
    char host[kProxyHostSize] = {};
    uint16_t port = 0;
    uint8_t socksMark = 0;
    std::wstring hostText;
    std::wstring portText;
    // Passing comServer as false keeps the evaluation in this process. ParseProxyAndSet still
    // returns the stored answer first when "Proxy_Script_Running" is already 1.
    if (ParseProxyAndSet(script.c_str(), target.c_str(), host, &port, &socksMark, false)) {
        ORVEL_LOGA(LOG_INFO, "IE ParseProxyHostAndPortForURL: success:%s:%d\n", host, port);
        hostText = MultiByteToWideString(std::string(host), CP_ACP);
        portText = std::to_wstring(port);
    } else {
        ORVEL_LOG(LOG_WARNING, L"IE ParseProxyHostAndPortForURL failed\n");
    }
    // On failure hostText and portText stay empty, so the keys are overwritten with empty values
    // while the running flag is still set to 1.
    ini.SetString(kOutsideProxySection, ProxyIniKey::kSslHost, hostText.c_str());
    ini.SetString(kOutsideProxySection, ProxyIniKey::kSslPort, portText.c_str());
    ini.SetInt(kOutsideProxySection, ProxyIniKey::kScriptRunning, 1);
    if (!ini.Save()) {
        ORVEL_LOG(LOG_WARNING, L"KULInit::OnSave: failed to write to disk, error is %d\n",
                  ::GetLastError());
    }
}
