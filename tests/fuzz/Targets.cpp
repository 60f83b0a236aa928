// The targets of the fuzz run: every parser of text that comes from outside the process (files,
// the gateway, proxies, scripts, the page, the registry script). Seeds are the tests' own cases.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/INIFile.h"
#include "common/SecretMask.h"
#include "common/Utility.h"
#include "control/PackedSession.h"
#include "control/Registrar.h"
#include "fuzz/Fuzz.h"
#include "fuzz/ScriptedTransport.h"
#include "portal/DownLoaderManager.h"
#include "portal/HttpHeads.h"
#include "proxy/BrowserProxySetting.h"
#include "proxy/ProxyScript.h"
#include "proxy/ProxyText.h"
#include "session/SessionProtocol.h"
#include "tunnel/CSSLDataTransport.h"
#include "tunnel/CertConfiguration.h"
#include "tunnel/ProxyDigest.h"
#include "tunnel/ProxyTunnel.h"

namespace fuzz {

namespace {

// Counts bytes below 0x20 and DEL. Bytes 0x80 and above do not count, because each char is cast to
// unsigned first.
bool HasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The input cut in two at its first line feed (the second part empty when there is none).
std::pair<std::string, std::string> SplitAtLine(const std::string& input) {
    // Only the first line feed splits; any later ones stay in the second part.
    const size_t at = input.find('\n');
    if (at == std::string::npos) {
        return {input, std::string()};
    }
    return {input.substr(0, at), input.substr(at + 1)};
}

// ---- INI files ----

void IniParse(Case& c) {
    // The input is read as code page 936 text. Two properties are checked: Parse and ParseText
    // give the same sections, and Serialize's output parses back to the same sections and kept
    // lines.
    const wchar_t* text = c.WideString(936);
    INIFile::SectionMap sections;
    INIFile::KeptLines kept;
    INIFile::ParseText(text, &sections, &kept);
    if (INIFile::Parse(text) != sections) {
        c.Fail("Parse and ParseText disagree");
    }
    // What Save writes reads back as the same content, kept lines included.
    INIFile::SectionMap again;
    INIFile::KeptLines keptAgain;
    // Round trip: what Serialize writes is fed straight back into ParseText.
    INIFile::ParseText(INIFile::Serialize(sections, kept), &again, &keptAgain);
    if (again != sections) {
        c.Fail("written content reads back differently");
    } else if (keptAgain != kept) {
        c.Fail("kept lines read back differently");
    }
}

// The process id in the name keeps concurrent runs from sharing a file.
std::wstring TempFile(const wchar_t* name) {
    wchar_t folder[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + L"orvel_fuzz_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
           name;
}

// One file the cases rewrite in place: creating and deleting a file for every case costs
// several times what reading it through the profile functions does under Wine. The file goes
// when the run ends.
class ScratchFile {
public:
    // CREATE_ALWAYS truncates a leftover file of the same name. If creation fails, handle_ stays
    // INVALID_HANDLE_VALUE and every Write returns false.
    explicit ScratchFile(const wchar_t* name) : path_(TempFile(name)) {
        // Shared for reading and writing: the profile functions open it while it is held.
        handle_ = ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // The handle is closed before DeleteFileW, so this process holds no open handle when the
    // delete is attempted.
    ~ScratchFile() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(handle_);
        }
        ::DeleteFileW(path_.c_str());
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::wstring& path() const { return path_; }
    // Makes the file hold exactly these bytes, with a last-write time no earlier write had: the
    // profile functions keep a file's text while its time stays the same, and two cases within
    // one tick of the file system's clock must not share one reading.
    bool Write(const std::string& bytes) {
        // Writes from offset 0 and then sets the end of file there, so a short input leaves no
        // tail of a longer earlier one.
        DWORD written = 0;
        if (handle_ == INVALID_HANDLE_VALUE ||
            ::SetFilePointer(handle_, 0, nullptr, FILE_BEGIN) != 0 ||
            !::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) ||
            written != bytes.size() || !::SetEndOfFile(handle_)) {
            return false;
        }
        // FILETIME counts 100 ns units, so 10,000,000 is one second. Each write moves the stamp
        // one second past the last one.
        stamp_ += 10000000;  // a second on
        // FILETIME takes the 64-bit stamp as low and high 32-bit halves.
        FILETIME time = {static_cast<DWORD>(stamp_), static_cast<DWORD>(stamp_ >> 32)};
        return ::SetFileTime(handle_, nullptr, nullptr, &time) != FALSE;
    }

private:
    std::wstring path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    ULONGLONG stamp_ = 116444736000000000ULL;  // 1970-01-01 as a FILETIME
};

void ConfigureIni(Case& c) {
    // One static file serves every case of this target. Its destructor deletes it when statics are
    // destroyed at normal exit.
    static ScratchFile file(L"Configure.ini");
    if (!file.Write(c.input)) {
        c.Fail("cannot write the input file");
        return;
    }
    CertConfiguration config;
    config.SetPath(file.path());
    config.Load();
    // The only property checked is that the loaded certificate path stays within the highest
    // allowed value.
    if (config.certPath > CERT_PATH_LOCAL_MACHINE) {
        c.Fail("certificate path out of range");
    }
}

// ---- Base64, masking, the packed session ----

void Base64(Case& c) {
    // Decodes into a guarded buffer of about three quarters of the input length plus 0 to 3 bytes.
    // A 12-byte input gets a buffer of 9 to 12 bytes, so a decoder that writes past the size it
    // was given faults.
    const char* text = c.CString();
    const size_t outSize = c.input.size() / 4 * 3 + c.rng.Below(4);
    uint8_t* out = static_cast<uint8_t*>(c.Output(outSize));
    const int decoded = Base64Decode(text, out, outSize);
    if (decoded > static_cast<int>(outSize)) {
        c.Fail("decoder reports more bytes than its buffer holds");
    }
    // Round trip of any bytes.
    const std::string encoded = make_base64_string2(c.Bytes(), c.input.size());
    // The expected size is one more than the encoded text, so Base64EncodedSize includes room for
    // a terminator: 3 bytes encode to 4 characters and a size of 5.
    if (encoded.size() + 1 != Base64EncodedSize(c.input.size())) {
        c.Fail("encoded size differs from Base64EncodedSize");
    }
    std::string back;
    // Any bytes, not only valid Base64, must survive encoding and decoding unchanged.
    if (!Base64Decode(encoded, &back) || back != c.input) {
        c.Fail("round trip lost the bytes");
    }
}

void SecretMasking(Case& c) {
    // Cases whose input already contains the secret's prefix are skipped. Otherwise the secret
    // could show up in the output from the input itself.
    const std::string secret = "Zq7SecretValue9x";
    if (c.input.find("Zq7Secret") != std::string::npos) {
        return;
    }
    // The input comes first, so mutated text can disturb how the four following lines are read.
    // Each of those lines carries the secret in a place masking must cover.
    const std::string head = c.input + "\r\nCookie: TQsession=" + secret +
                             "\r\nSet-Cookie: TQsession=" + secret + "; path=/" +
                             "\r\nProxy-Authorization: Basic " + secret +
                             "\r\nProxy-Authenticate: NTLM " + secret + "\r\n";
    if (MaskHttpSecretsA(head).find(secret) != std::string::npos) {
        c.Fail("a secret of a head survived masking");
    }
    const std::string wideSecretCheck =
        WideToMultiByteString(MaskHttpSecrets(MultiByteToWideString(head, 1252)), 1252);
    if (wideSecretCheck.find(secret) != std::string::npos) {
        c.Fail("a secret of a wide head survived masking");
    }
    // The secret is the value of a last cookie appended after whatever list the input forms.
    if (MaskCookieListA(c.input + "; k=" + secret).find(secret) != std::string::npos) {
        c.Fail("a cookie value survived masking");
    }
    // The secret is the VPNCookie value, followed by '@' and the input as the remaining fields.
    const std::wstring packed = L"VPNCookie=" + MultiByteToWideString(secret, 1252) + L"@" +
                                MultiByteToWideString(c.input, 1252);
    if (WideToMultiByteString(MaskPackedSession(packed), 1252).find(secret) != std::string::npos) {
        c.Fail("the packed session's cookie survived masking");
    }
    // The bare input is also masked from guarded memory, so a read past its end faults. The result
    // is not checked.
    MaskHttpSecretsA(c.CString());
}

void PackedSession(Case& c) {
    size_t length = 0;
    // length is the wide-character count without the terminator and is the bound every unpacked
    // value must stay within.
    const wchar_t* text = c.WideString(1252, &length);
    const PackedSessionValues values = UnpackSessionString(text, length);
    if (values.cookie.size() > length || values.language.size() > length ||
        values.browserType.size() > length) {
        c.Fail("a value longer than the text");
    }
}

// ---- the portal exchange ----

const char kGateway[] = "gw.example.test";

// Parses the input as a reply head. It checks that the status has at most three digits, that the
// session cookie stops before ';' or a line end, and that the redirect built from it stays on
// kGateway. The lookups whose results are unused run for their reads of the guarded text.
void ReplyHeads(Case& c) {
    ReplyHead reply;
    reply.SetText(c.CString());
    const int status = reply.AnalyzeReplyHead();
    if (status < 0 || status > 999) {
        c.Fail("status out of range");
    }
    reply.Header("Location: ");
    reply.Header("Content-Length");
    reply.IsChunked();
    const std::string cookie = reply.SessionCookie();
    if (cookie.find_first_of(";\r\n") != std::string::npos) {
        c.Fail("session cookie runs past its end");
    }
    RequestHead request;
    request.SetText(BuildPortalRequest("/prx/000/http/localhost/sessionext/get-timeleft", kGateway,
                                       "TQsession=abc")
                        .c_str());
    // The request is built from a fixed portal request and the fuzzed reply, so only the reply can
    // steer where it goes.
    const std::string next = BuildRedirectRequest(request, reply);
    // The redirect goes to the same gateway, with no header of the reply's making.
    RequestHead sent;
    sent.SetText(next.c_str());
    if (sent.Header("Host: ") != kGateway) {
        c.Fail("the redirect names another host");
    }
    size_t lines = 0;
    // Counts the CRLF pairs; exactly 5 are expected. The first '\n' must belong to the first CRLF,
    // so no lone line feed may come before it.
    for (size_t at = next.find("\r\n"); at != std::string::npos; at = next.find("\r\n", at + 2)) {
        ++lines;
    }
    if (lines != 5 || next.find('\n') != next.find("\r\n") + 1) {
        c.Fail("the redirect request carries lines of the reply's making");
    }
    const size_t lineEnd = next.find("\r\n");
    // The request line, up to the first CRLF, must hold no control character.
    if (HasControlCharacter(next.substr(0, lineEnd))) {
        c.Fail("control character in the redirect's request line");
    }
    RequestHead parsed;
    // The input is also parsed as a request head. These lookups run only for their reads of the
    // guarded text.
    parsed.SetText(c.CString());
    parsed.Path();
    parsed.Method();
    parsed.Header("Cookie: ");
}

void ChunkedBody(Case& c) {
    // The cap is drawn per case, from 1 to 8192 bytes, so both tiny and large caps are exercised.
    const size_t cap = 1 + c.rng.Below(8192);
    ChunkedDecoder decoder(cap);
    std::string body;
    const uint8_t* bytes = c.Bytes();
    size_t at = 0;
    // Feeds pieces of 1 to 700 bytes, never more than what remains, while the decoder still wants
    // more. Once the decoder leaves NeedMore, the rest of the input is not fed.
    while (at < c.input.size() && decoder.state() == ChunkedDecoder::State::NeedMore) {
        const size_t piece = 1 + c.rng.Below(std::min<size_t>(c.input.size() - at, 700));
        size_t used = 0;
        // Pieces point into the guarded copy, so reading past the final piece faults on the guard
        // page.
        decoder.Feed(reinterpret_cast<const char*>(bytes + at), piece, &body, &used);
        if (used > piece) {
            c.Fail("the decoder used more bytes than it was given");
            return;
        }
        // The position advances by the whole piece, whatever used reports.
        at += piece;
    }
    if (body.size() > cap) {
        c.Fail("decoded body over its cap");
    }
}

void ReplyStream(Case& c) {
    // Created with new and handed to DownLoadWeb; the case ends with Release rather than delete.
    ScriptedTransport* transport = new ScriptedTransport(c.input, c.rng);
    DownLoaderManager manager;
    std::string finalRequest, replyHead, body;
    const std::string request = BuildPortalRequest(
        "/prx/000/http/localhost/sessionext/get-timeleft", kGateway, "TQsession=abc");
    // The exchange runs with the input as the gateway's byte stream. Afterwards the body must be
    // within kMaxReplyBody, and no more bytes may be read than the script holds. On success, the
    // final request's Host must still be kGateway.
    const bool ok = manager.DownLoadWeb(transport, request, &finalRequest, &replyHead, &body);
    if (body.size() > kMaxReplyBody) {
        c.Fail("body over the cap");
    }
    // Each WriteSync counts as one request, so following kMaxRedirects redirects allows one
    // request more than that number.
    if (transport->Writes() > static_cast<size_t>(kMaxRedirects) + 1) {
        c.Fail("more requests than redirects allow");
    }
    if (transport->Consumed() > c.input.size()) {
        c.Fail("read more than the peer sent");
    }
    if (ok) {
        RequestHead last;
        last.SetText(finalRequest.c_str());
        if (last.Header("Host: ") != kGateway) {
            c.Fail("the exchange left the gateway's host");
        }
    }
    transport->Release();
}

// ---- proxies ----

// The CONNECT exchange against a proxy whose replies are the input. The first byte picks the
// scheme the record starts with (none, Basic, or a stored Digest challenge); NTLM's own phases
// go through the security package and are left to the tests.
void ProxyExchange(Case& c) {
    // The input's first byte picks the scheme by its value mod 3 (0x02 and 0x05 both pick Digest)
    // and is not sent to the exchange. An empty input picks no scheme and sends nothing.
    const uint8_t pick = c.input.empty() ? 0 : static_cast<uint8_t>(c.input[0]);
    const std::string replies = c.input.empty() ? std::string() : c.input.substr(1);
    ScriptedTransport* transport = new ScriptedTransport(replies, c.rng);
    ProxyAuthRecord settings;
    std::strcpy(settings.user, "alice");
    settings.password.Assign("s3cret");
    switch (pick % 3) {
        case 1:
            settings.authMethod = PROXY_AUTH_BASIC;
            break;
        case 2:
            settings.authMethod = PROXY_AUTH_DIGEST;
            settings.challenge = "realm=\"r\", nonce=\"n\", qop=auth";
            settings.hasChallenge = true;
            break;
        default:
            break;
    }
    std::string rest;
    const ProxyExchangeEnd end =
        establish_http_proxy_passthru(transport, settings, kGateway, 443, &rest);
    if (transport->Consumed() > replies.size()) {
        c.Fail("read more than the proxy sent");
    }
    // What is handed on is exactly the last bytes read, after the head.
    if (rest.size() > transport->Consumed() ||
        replies.compare(transport->Consumed() - rest.size(), rest.size(), rest) != 0) {
        c.Fail("the bytes after the head are not the ones read last");
    }
    // Bytes may be handed on only when the exchange ended with kEnded and authMethod is 0
    // afterwards.
    if (!rest.empty() && (end != ProxyExchangeEnd::kEnded || settings.authMethod != 0)) {
        c.Fail("bytes handed on without a granted tunnel");
    }
    // At most 16 writes are allowed in one exchange.
    if (transport->Writes() > 16) {
        c.Fail("more request lines than two requests have");
    }
    transport->Release();
}

// A proxy's Digest challenge: what parses is answered, and the answer is one header line that
// gives back exactly the challenge's realm, nonce and opaque.
void DigestChallengeParse(Case& c) {
    // Only challenges the parser accepts are checked. Each needs a non-empty nonce and realm and
    // nonce within kDigestValueLimit, with no control characters. The answer built from it must
    // parse back to the same realm, nonce and opaque.
    DigestChallenge challenge;
    if (!ParseDigestChallenge(c.input, &challenge)) {
        return;
    }
    if (challenge.nonce.empty() || challenge.nonce.size() > kDigestValueLimit ||
        challenge.realm.size() > kDigestValueLimit || HasControlCharacter(challenge.nonce) ||
        HasControlCharacter(challenge.realm) || HasControlCharacter(challenge.opaque)) {
        c.Fail("a challenge value over its bound or with a control character");
    }
    SecretString answer;
    if (!BuildDigestAnswer(challenge, "alice", SecretString("s3cret"), "CONNECT", "gw:443",
                           NewDigestClientNonce(), 1, &answer)) {
        c.Fail("a parsed challenge got no answer");
        return;
    }
    const std::string text(answer.c_str(), answer.size());
    if (HasControlCharacter(text)) {
        c.Fail("the answer breaks its header line");
    }
    DigestChallenge again;
    // The answer is read back with the challenge parser, which checks that its quoting keeps each
    // value intact.
    if (!ParseDigestChallenge(text, &again) || again.realm != challenge.realm ||
        again.nonce != challenge.nonce || again.opaque != challenge.opaque) {
        c.Fail("the answer does not give the challenge's values back");
    }
}

void ProxyAddress(Case& c) {
    // host and port start with non-empty values, so success must leave a non-empty host and a
    // nonzero port whatever was there before.
    std::string host = "stale";
    uint16_t port = 7;
    const HRESULT hr = ParseProxyAddressAndPort(c.WideString(1252), &host, &port);
    if (hr == S_OK && (host.empty() || port == 0)) {
        c.Fail("success without host or port");
    }
    if (HasControlCharacter(host)) {
        c.Fail("control character in the host");
    }
}

void CheckHostBuffer(Case& c, const char* host, bool found) {
    // strnlen stops at kProxyHostSize, so an unterminated buffer is detected without reading past
    // it.
    const size_t length = strnlen(host, kProxyHostSize);
    if (length >= kProxyHostSize) {
        c.Fail("host buffer not terminated");
    } else if (found && (length == 0 || HasControlCharacter(host))) {
        c.Fail("a proxy with an empty host or a control character");
    }
}

void ProxyString(Case& c) {
    // The host buffer ends at a guard page. host[0] is cleared, so a parser that finds nothing
    // leaves an empty, terminated string.
    char* host = static_cast<char*>(c.Output(kProxyHostSize));
    host[0] = '\0';
    uint16_t port = 0;
    CheckHostBuffer(c, host, ParseProxyString(c.CString(), host, &port));
}

void PacAnswer(Case& c) {
    char* host = static_cast<char*>(c.Output(kProxyHostSize));
    host[0] = '\0';
    uint16_t port = 0;
    uint8_t socks = 0;
    // The input goes in as a std::string; only the host buffer is guarded here.
    CheckHostBuffer(c, host, ClassifyScriptAnswer(c.input, host, &port, &socks));
}

void Bypass(Case& c) {
    // The first line is the destination and the rest is the bypass list. Both are converted with
    // code page 1252 and placed in guarded memory.
    const auto parts = SplitAtLine(c.input);
    const std::wstring list = MultiByteToWideString(parts.second, 1252);
    const std::wstring dest = MultiByteToWideString(parts.first, 1252);
    IncludeInBypass(c.PlaceWide(list), c.PlaceWide(dest));
}

void DottedPattern(Case& c) {
    const auto parts = SplitAtLine(c.input);
    // The input's first line is matched against the rest only to exercise the matcher; the result
    // is discarded.
    const bool match = MatchDottedPattern(parts.first, parts.second);
    // Equal texts of at most twenty short fragments always match.
    if (!MatchDottedPattern(parts.first, parts.first) && parts.first.size() < 100) {
        c.Fail("a text does not match itself");
    }
    (void)match;
}

void FirefoxSettings(Case& c) {
    const std::wstring settings = MultiByteToWideString(c.input, 1252);
    // The empty name covers the lookup of an empty key.
    for (const wchar_t* name :
         {L"network.proxy.type", L"network.proxy.ssl", L"network.proxy.ssl_port",
          L"network.proxy.no_proxies_on", L"network.proxy.autoconfig_url", L""}) {
        const std::wstring value = CBrowserProxySetting::GetFirefoxSetting(settings, name);
        // A value can only come from the text, so it can never be longer than the whole text.
        if (value.size() > settings.size()) {
            c.Fail("a setting longer than the text");
        }
    }
}

// ---- session replies, the registry script, the packet printer ----

void SessionReply(Case& c) {
    // Each key, the empty one included, is looked up in the guarded reply. Results are not
    // checked, so only faults and hangs count.
    const wchar_t* reply = c.WideString(936);
    for (const wchar_t* key : {L"idle_warning", L"life_warning", L"life_extension", L"idle_left",
                               L"life_left", L"ret", L""}) {
        GetSettingByString(reply, key);
    }
}

// The registry script is applied under a scratch key: the predefined roots are redirected there
// for the case and the scratch key is removed afterwards.
class ScratchRoots {
public:
    // The process id in the key name keeps concurrent runs in separate keys.
    ScratchRoots() {
        const std::wstring name =
            L"Software\\OrvelFuzzScratch\\" + std::to_wstring(::GetCurrentProcessId());
        ::RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &scratch_, nullptr);
        // After this loop, writes to any of the four roots land under the scratch key.
        for (HKEY root : kRoots) {
            ::RegOverridePredefKey(root, scratch_);
        }
    }
    // The overrides are undone first, so the deletions below reach the real HKEY_CURRENT_USER.
    // Then come the scratch tree, the per-process key and the shared parent; RegDeleteKeyW removes
    // the parent only if no other subkey is left in it.
    ~ScratchRoots() {
        for (HKEY root : kRoots) {
            ::RegOverridePredefKey(root, nullptr);
        }
        ::RegDeleteTreeW(scratch_, nullptr);
        ::RegCloseKey(scratch_);
        HKEY parent = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\OrvelFuzzScratch", 0, KEY_ALL_ACCESS,
                            &parent) == ERROR_SUCCESS) {
            ::RegDeleteKeyW(parent, std::to_wstring(::GetCurrentProcessId()).c_str());
            ::RegCloseKey(parent);
        }
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\OrvelFuzzScratch");
    }
    bool ok() const { return scratch_ != nullptr; }

private:
    // Every predefined root is redirected, HKEY_LOCAL_MACHINE included.
    const HKEY kRoots[4] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
    HKEY scratch_ = nullptr;
};

void RegistryScript(Case& c) {
    const std::wstring script = MultiByteToWideString(c.input, CP_UTF8);
    // Values for the %MODULE% and %CLSID% placeholders used in the seed scripts.
    const RegistryReplacements replacements = {
        {L"MODULE", L"C:\\fuzz\\x.dll"}, {L"CLSID", L"{00000000-0000-0000-0000-000000000001}"}};
    ScratchRoots roots;
    // The case fails before any script is applied when the scratch key could not be opened.
    if (!roots.ok()) {
        c.Fail("no scratch key");
        return;
    }
    // The same script is applied with the flag set to true and then to false, both under the
    // scratch key.
    ApplyRegistryScript(script, true, replacements);
    ApplyRegistryScript(script, false, replacements);
}

void PacketPrinter(Case& c) {
    const uint8_t* bytes = c.Bytes();
    const std::string dump = HexDump(bytes, c.input.size());
    // Allows about 4 characters per byte, 4 more for each started group of 30 bytes, plus 16. A
    // 60-byte input may give up to 240 + 12 + 16 = 268 characters.
    if (dump.size() > c.input.size() * 4 + (c.input.size() / 30 + 1) * 4 + 16) {
        c.Fail("hex dump longer than its bound");
    }
    // Runs against the guarded bytes only for its memory reads; its output is not checked.
    PrintSSLPacketInfo(bytes, c.input.size());
}

}  // namespace

// Each entry gives a name, seeds, a run function and an optional maxInput; entries without one
// keep the 128 KiB default. main runs the targets in this order.
std::vector<Target> AllTargets() {
    const std::string iniSeed =
        "[OUTSIDE_PROXY_CONFIG]\nProxy_Script_Running=1\nProxy_SSL_Host=p.corp\n"
        "Proxy_SSL_Port=8080\n; comment\n[A]\nx=1\ny= 2\nk = v\n";
    // Shared by reply_head and reply_stream. Content-Length 17 matches the 17-byte body
    // "ret:1,idle_left:5".
    const std::string replySeed = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\nret:1,idle_left:5";
    std::vector<Target> targets = {
        {"ini_parse",
         {iniSeed, "[A]\r\nx=1\r\ny=2\rz=3", "[]\nx=1\n[B]\ny=2", "k=1\n[A]kx=1\n[B\nab\ncd=1",
          "  \n;[A]\n\n[ S p ]\nk=v", "[A]\nx=\tv\nProxy=1\nproxy=2\n"},
         &IniParse},
        {"configure_ini",
         {"[Global_Configuration]\nCert_Path=1\nCondition_And=1\nNo_Selecting=0\n"
          "Filter_Name=CN=User\nFilter_Provider=Microsoft\n",
          "[Global_Configuration]\r\nCert_Path=4294967297\r\nCondition_And=-1\r\n",
          "[global_configuration]\ncert_path = \"2\"\nfilter_name=" + std::string(1100, 'n') + "\n",
          "[Other]\nCert_Path=2\n[Global_Configuration]\nNo_Selecting=x\nCert_Path=\n"},
         &ConfigureIni,
         8 * 1024},
        {"base64",
         {"", "QQ==", "QUI=", "QUJD", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "TlRMTVNTUAACAAAA",
          "QQ==QQ==", "Q", "QQ=x", "!!!!"},
         &Base64},
        {"secret_mask",
         {"GET / HTTP/1.1\r\nCookie: TQsession=abc; b=2", "TQsession=abc; RIZuzezadudo=1",
          "Set-Cookie: TQsession=x; path=/", "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA",
          "WWW-Authenticate: Negotiate abc", "a=b=c==", "  x=\xe4\xf6 "},
         &SecretMasking,
         16 * 1024},
        {"packed_session",
         {"VPNCookie=TQsession=abc@PortalLanguage=en@BrowserType=1", "@@VPNCookie=@",
          "vpncookie=x@BROWSERTYPE=2"},
         &PackedSession},
        {"reply_head",
         {replySeed, "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/x\r\n\r\n",
          "HTTP/1.1 301 Moved\r\nLocation: https://gw.example.test:8443/a?b=c\r\n\r\n",
          "HTTP/1.1 302 Found\r\nLocation: https://gw.example.test.evil/a\r\n\r\n",
          "HTTP/1.1 302 Found\r\nSet-Cookie: TQsession=new; path=/\r\nLocation: /y\r\n\r\n",
          "HTTP/1.1 302 Found\r\nset-cookie:TQsession=new\r\nlocation:/z\r\nX-Evil: 1\r\n\r\n",
          "garbage\r\n\r\n"},
         &ReplyHeads},
        {"chunked_body",
         {"5\r\nhello\r\n0\r\n\r\n", "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
          "ffffffffffffffff\r\n", "0\r\n\r\n"},
         &ChunkedBody},
        {"reply_stream",
         {replySeed, "HTTP/1.1 200 OK\r\n\r\nret:1,idle_left:5",
          "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
          "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 4\r\n\r\nskip"
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nret:1\r\n0\r\n\r\n",
          "HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nret:1", "HTTP/1.1 404 Not Found\r\n\r\n"},
         &ReplyStream,
         256 * 1024},
        {"proxy_exchange",
         {std::string("\0", 1) + "HTTP/1.1 200 Connection established\r\n\r\n",
          std::string("\0", 1) + "HTTP/1.0 200 OK\r\nVia: p\r\nX-A: 1\r\n\r\nTLSDATA",
          std::string("\0", 1) + "HTTP/1.1 200 OK\nX-A: b\n\n",
          std::string("\0", 1) +
              "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n",
          "\x01HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
          "Content-Length: 5\r\n\r\nhello",
          "\x01HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
          "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
          "\x01HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\"\r\n"
          "Connection: close\r\n\r\n<html>",
          "\x02", std::string("\0", 1) + "HTTP/1.1 abc Nope\r\n\r\n"},
         &ProxyExchange},
        {"digest_challenge",
         {"realm=\"orvel-test\", nonce=\"1c0578a2f340853cf4f3bd4167842197\", qop=\"auth\", "
          "stale=false",
          "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
          "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
          "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
          "realm=r, nonce=n, algorithm=MD5-sess, qop=auth, charset=UTF-8, userhash=true",
          "realm=\"a\\\"b\", nonce=\"x\\\", response=\\\"evil\", opaque=o, stale=TRUE",
          "nonce=abc/+=,,qop=auth ,algorithm=SHA-256-sess", "nonce=\"unterminated"},
         &DigestChallengeParse,
         8 * 1024},
        {"proxy_address",
         {"proxy:8080", "proxy", "=proxy:8080", "http=a:80;https=b:443", "socks=d:1080;http=a:80",
          "::proxy::3128:9", "[fd00::1]:8443", "http=[fd00::1]:80;https=[fd00::2]:443", "[fd00::1",
          "h:65616"},
         &ProxyAddress},
        {"proxy_string",
         {" proxy1:3128; PROXY proxy2:3128", " proxy1", "\tproxy1;DIRECT", " [fd00::1]:3128",
          " :3128", "   \t ", " [fd00::1:3128"},
         &ProxyString},
        {"pac_answer",
         {"PROXY p:8080; DIRECT", "PROXY   p2:81", "DIRECT", "SOCKS s:1080", "PROXY",
          "PROXY [fd00::1", "proxy p:1"},
         &PacAnswer},
        {"bypass",
         {"vpn.corp.lan\n*.corp.lan", "a.b.corp.lan\n*.corp.lan", "10.20.30.40\n10.*",
          "intranet.corp\n*", "[fd00::1]\n[fd00:0::1]", "x.b.com\na.com; *.b.com", "all\nx;<local>",
          "portal.corp.lan\nportal.*;;PORTAL.*"},
         &Bypass},
        {"dotted_pattern",
         {"*.corp.lan\nvpn.corp.lan", "vpn.corp.lan\nVPN.Corp.LAN", "a.b.c\nall",
          "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v\na.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.x"},
         &DottedPattern},
        {"firefox_settings",
         {"{network.proxy.type=1,network.proxy.ssl=p.corp,network.proxy.ssl_port=3128}",
          "{network.proxy.autoconfig_url=http://x/a.pac,network.proxy.no_proxies_on=a;b}", "{}",
          "{=,=}"},
         &FirefoxSettings},
        {"session_reply",
         {"ret:1,idle_warning:300,life_warning:600,life_extension:3600",
          "ret:1,idle_left:5,life_left:99", "ret:0", "ret:1,idle_left:-5", "idle_left:99999999999"},
         &SessionReply},
        {"registry_script",
         {"HKCR\n{\n  NoRemove CLSID\n  {\n    ForceRemove %CLSID% = s 'Control'\n    {\n"
          "      InprocServer32 = s '%MODULE%'\n      {\n        val ThreadingModel = s "
          "'Apartment'\n      }\n    }\n  }\n}\n",
          "HKCU { Software { Orvel { val N = d '5' val E = e '%%x' 'q''s' = s 'x' } } }",
          "HKLM { Delete Gone }"},
         &RegistryScript,
         8 * 1024},
        {"packet_printer",
         {std::string("\x16\x03\x01\x00\x05hello", 10),
          std::string("\x15\x03\x03\x00\x02\x02\x28", 7), std::string("\x17\x03\x03\x00\x00", 5),
          std::string("\x14\x03\x01\x00\x01\x01", 6)},
         &PacketPrinter},
    };
    return targets;
}

}  // namespace fuzz
