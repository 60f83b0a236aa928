// The authentication scheme each proxy (host and port) asked for last, remembered for the
// process, so that a later request through the same proxy answers on its first CONNECT instead
// of learning the scheme again from a refusal. Only the scheme is kept here: the scheme is no
// secret, while credentials, challenges and NTLM state stay with the request that made them.
#pragma once

#include <cstdint>
#include <string>

// Remembers scheme (a PROXY_AUTH_* value) for the proxy host:port; PROXY_AUTH_NONE forgets it.
void RememberProxyScheme(const std::string& host, uint16_t port, uint32_t scheme);
// The scheme remembered for host:port, PROXY_AUTH_NONE when there is none.
uint32_t RememberedProxyScheme(const std::string& host, uint16_t port);
// Forgets every remembered scheme.
void ClearRememberedProxySchemes();
