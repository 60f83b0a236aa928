// The remembered gateway addresses: for each gateway host and port, the numeric address over
// which the last request reached it. While one is remembered, direct connections to that host
// and port skip name resolution and try that address alone. Shared by the requests of the
// process (every page naming the same gateway may use it); a connection to it that fails
// forgets it, so the next request resolves the name again.
#pragma once

#include <cstdint>
#include <string>

// Remembers address for host:port.
void RememberGatewayAddress(const std::string& host, uint16_t port, const std::string& address);
// True and the address when one is remembered for host:port.
bool GetRememberedGatewayAddress(const std::string& host, uint16_t port, std::string* address);
// Forgets the address of host:port.
void ForgetGatewayAddress(const std::string& host, uint16_t port);
// Forgets every remembered address.
void ClearRememberedGatewayAddresses();
