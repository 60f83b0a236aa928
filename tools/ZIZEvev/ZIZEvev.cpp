// ZIZEvev "script-URL" gateway-host: evaluates the automatic proxy script for the gateway, stores
// "Proxy_Script_Running" 1 with "Proxy_SSL_Host" / "Proxy_SSL_Port" in Proxy.ini of folder kind 0
// and signals the answer event. Other verbs are accepted and ignored (exit code 2).
#include <windows.h>

#include <string>

#include "common/Handle.h"
#include "common/Utility.h"
#include "proxy/KULInit.h"
#include "proxy/ProxyScript.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        return 2;
    }
    // The script store writes the answer, empty when the script names no proxy.
    KULInit::OnSave(argv[1], argv[2]);
    UniqueHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, kSaveProxyEventName));
    if (!event) {
        return 1;
    }
    ::SetEvent(event.get());
    return 0;
}
