// The script store: resolves the proxy for a URL through an automatic proxy script and records it
// in Proxy.ini (kind 0) as the SSL proxy that the portal request driver reads.
#pragma once

class KULInit {
public:
    // Stores "Proxy_SSL_Host" / "Proxy_SSL_Port" (empty when the script names no proxy) and
    // "Proxy_Script_Running" 1.
    static void OnSave(const wchar_t* pacScript, const wchar_t* url);
};
