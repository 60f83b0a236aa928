// Masks secrets before they reach a log line. The log folder and the collector's shared section
// are readable by every local user, so session cookies, passwords, authorization values and
// NTLM tokens are logged as "*****" while the rest of the line stays as it is.
#pragma once

#include <string>

// The text that stands in a log line where a secret was.
extern const wchar_t kSecretMask[];
extern const char kSecretMaskA[];

// "a=1; b=2" becomes "a=*****; b=*****": every value after a "name=" of a cookie list is
// masked; a part without "=" is a bare value and is masked whole. Empty stays empty.
std::wstring MaskCookieList(const std::wstring& cookies);
std::string MaskCookieListA(const std::string& cookies);

// The "@"-packed session string of a page: the value after "VPNCookie=" is masked like a
// cookie list; "PortalLanguage=" and "BrowserType=" stay readable.
std::wstring MaskPackedSession(const std::wstring& packed);

// Any text that may carry the session cookie: a request path, a redirect location, a reply
// body. The value after "TQsession=" (any case) is masked up to the next separator
// (";", "&", a blank, a line end, a quote, "<", ">", ",", "#").
std::wstring MaskSessionValues(const std::wstring& text);
std::string MaskSessionValuesA(const std::string& text);

// An HTTP request or reply head (several lines): the values of "Cookie" (every pair) and
// "Set-Cookie" (its cookie pair, not its attributes) are masked, "Authorization" and
// "Proxy-Authorization" keep only their scheme, and an NTLM or Negotiate token in a
// "Proxy-Authenticate" or "WWW-Authenticate" line is masked. Header names match in any case.
// Every line (the request line, a Location) also passes MaskSessionValues.
std::wstring MaskHttpSecrets(const std::wstring& message);
std::string MaskHttpSecretsA(const std::string& message);
