// Automatic proxy scripts: evaluation for the gateway host (stored answer, the helper program
// in COM-server mode, or the platform's script engine in process), script downloads, and the
// launcher of the installer helper program.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// The named event by which the helper program reports that it stored its answer in Proxy.ini.
extern const wchar_t kSaveProxyEventName[];

// Evaluates the script at scriptURL for gatewayHost. host is a buffer of kProxyHostSize bytes
// (proxy/ProxyText.h); socksMark is set to 1 when the answer names a SOCKS proxy. A stored answer
// in Proxy.ini (kind 0, "Proxy_Script_Running" 1) is returned as it is. True when a proxy was
// found (and, in COM-server mode, whenever the helper program was started).
bool ParseProxyAndSet(const char* scriptURL, const char* gatewayHost, char* host, uint16_t* port,
                      uint8_t* socksMark, bool comServer);

// The first entry of a script engine's answer: "PROXY host:port" or "SOCKS host:port" give a
// proxy (host into a kProxyHostSize buffer; socksMark, when given, set to 1 for SOCKS); "DIRECT"
// and anything else give false.
bool ClassifyScriptAnswer(const std::string& answer, char* host, uint16_t* port,
                          uint8_t* socksMark);

// Bounds of a script download, on either road.
constexpr size_t kMaxScriptBytes = 4 * 1024 * 1024;
constexpr DWORD kMaxScriptDownloadMs = 60000;

// Downloads url into file with the URL moniker, within timeLimitMs and maxBytes: a download that
// takes longer is given up (HRESULT_FROM_WIN32(ERROR_TIMEOUT)), a larger one is stopped
// (E_ABORT); file is written only by a complete download.
HRESULT DownloadScriptByUrl(const char* url, const char* file, DWORD timeLimitMs, size_t maxBytes);

// Downloads url into file with WinHTTP; true when data was written.
bool DownloadByWinHttpOpen(const wchar_t* url, const wchar_t* file);
// Creates file afresh with open security, then downloads url into it with DownloadByWinHttpOpen.
bool DownloadScriptFile(const wchar_t* url, const wchar_t* file);

// Starts the installer helper program (ZIZEvev.exe, or NBInit.exe for the upgrade when
// argument2 and text1 are empty) with a command line built from the arguments, found in the
// system folder, the SysWOW64 folder or the active user's temporary folder. Unless noWait, waits
// up to five minutes for it to end. False when the program is missing or cannot be started.
bool HandleCOMService(const wchar_t* argument1, const wchar_t* verb, const wchar_t* argument2,
                      bool runAs, uint16_t number1, const wchar_t* text1, bool noWait, int number2,
                      int number3, const wchar_t* text2, uint16_t number4, const wchar_t* text3,
                      const wchar_t* text4, const wchar_t* text5);
