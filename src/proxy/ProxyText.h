// Proxy setting texts, automatic-proxy-script answers and bypass lists.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Size of the narrow host buffers that script answers are parsed into.
constexpr size_t kProxyHostSize = 260;
// The port of a proxy named without one, as browsers use it.
constexpr uint16_t kDefaultProxyPort = 80;

// The port in the text after a proxy's host: the decimal value of its leading digits (0 without
// digits), or kDefaultProxyPort when the text is empty. False when the value does not fit in
// 16 bits: such a port is refused, never wrapped.
bool ReadProxyPort(const char* text, uint16_t* port);

// One host and port out of a browser proxy setting ("host:port", "http=a:80;https=b:443",
// "[fd00::1]:8443"): the https entry when there is one, else the first; a proxy named without a
// port gets port 80. Host and port are reset first; S_OK when the host is non-empty and the port
// non-zero, else E_FAIL (also for a port over 65535 or a host with a control character).
HRESULT ParseProxyAddressAndPort(const wchar_t* setting, std::string* host, uint16_t* port);

// Host and port out of the text after "PROXY" or "SOCKS" in a script answer; only the first
// proxy counts; no port means port 80. host is a buffer of kProxyHostSize bytes. True when a
// non-empty host was produced; malformed text (a port over 65535, a control character in the
// host) leaves both outputs untouched.
bool ParseProxyString(const char* answer, char* host, uint16_t* port);

// True when destination is covered by the ";"-separated bypass list; false when either is null.
bool IncludeInBypass(const wchar_t* bypassList, const wchar_t* destination);

// Whether text is an IP address literal: bracketed, containing ":", or only digits and dots.
bool IsIPAddressString(const std::string& text);
// Whether entry and destination match fragment by fragment ("." separated, "*" matches one
// fragment, case ignored, at most 20 fragments); a destination "all" matches everything.
bool MatchDottedPattern(const std::string& entry, const std::string& destination);
