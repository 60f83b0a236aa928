// The transport manager's remembered gateway address: the numeric address over which the last
// TCP transport to the gateway was opened. While it is set, direct connections skip name
// resolution and try that address alone. Process-wide; the TLS transport clears it when it is
// closed or destroyed.
#pragma once

#include <string>

// Remembers the address text.
void RememberGatewayAddress(const std::string& address);
// True and the address when one is remembered.
bool GetRememberedGatewayAddress(std::string* address);
// Forgets the address (flag off, text empty).
void ClearRememberedGatewayAddress();
