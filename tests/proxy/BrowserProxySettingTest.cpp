// Capture of the browser settings into Proxy.ini and the protected proxy credentials.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wininet.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

#include "ProxyTestSupport.h"
#include "common/Base64.h"
#include "proxy/BrowserProxySetting.h"
#include "support/LogCapture.h"

using proxytest::ReadProxyIni;
using proxytest::ScriptServer;
using proxytest::WriteProxyIni;

namespace {

// What the fake internet options report.
struct FakeOptions {
    // FALSE makes FakeQueryOption fail with ERROR_INVALID_PARAMETER before it fills any option,
    // which is the path UnreadableOptionsStillWriteTheInitialCapture takes.
    BOOL ok = TRUE;
    // Reported for INTERNET_PER_CONN_FLAGS; the wininet values are DIRECT 1, PROXY 2,
    // AUTO_PROXY_URL 4 and AUTO_DETECT 8, so DIRECT | AUTO_PROXY_URL reads back as "5".
    DWORD flags = PROXY_TYPE_DIRECT;
    DWORD autoFlags = 0;
    // An empty string here reaches the code under test as a null pointer, not as an empty string,
    // because GlobalCopy returns nullptr for it.
    std::wstring script;
    std::wstring server;
    std::wstring bypass;
    // Decides whether FakeDetect succeeds and hands out detectedUrl, or fails with
    // ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT.
    BOOL detectOk = FALSE;
    std::string detectedUrl;
};
// Shared by both fakes and the tests; SetUp resets it to the defaults above before every test, so
// no case inherits another's options.
FakeOptions g_fake;

// Returns option strings the way WinINet does, in GlobalAlloc memory that the reader releases with
// GlobalFree; empty text gives nullptr, the "not set" value.
wchar_t* GlobalCopy(const std::wstring& text) {
    if (text.empty()) {
        return nullptr;
    }
    // The size counts the terminator: "p:1" needs 4 wchar_t, so 8 bytes. GPTR gives fixed, zeroed
    // memory.
    auto* copy = static_cast<wchar_t*>(::GlobalAlloc(GPTR, (text.size() + 1) * sizeof(wchar_t)));
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

// Replaces the per-connection InternetQueryOptionW call. The expectations pin that the code under
// test asks about the default connection (null handle) and passes the size of an option list, not
// of the options.
BOOL WINAPI FakeQueryOption(void* internet, DWORD option, void* buffer, DWORD* length) {
    EXPECT_EQ(nullptr, internet);
    EXPECT_EQ(static_cast<DWORD>(INTERNET_OPTION_PER_CONNECTION_OPTION), option);
    EXPECT_EQ(sizeof(INTERNET_PER_CONN_OPTION_LISTW), *length);
    if (!g_fake.ok) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* list = static_cast<INTERNET_PER_CONN_OPTION_LISTW*>(buffer);
    // Only the five options below are answered; any other option in the list keeps whatever value
    // the caller put there.
    for (DWORD i = 0; i < list->dwOptionCount; ++i) {
        INTERNET_PER_CONN_OPTIONW& o = list->pOptions[i];
        switch (o.dwOption) {
            case INTERNET_PER_CONN_FLAGS:
                o.Value.dwValue = g_fake.flags;
                break;
            case INTERNET_PER_CONN_AUTODISCOVERY_FLAGS:
                o.Value.dwValue = g_fake.autoFlags;
                break;
            case INTERNET_PER_CONN_AUTOCONFIG_URL:
                o.Value.pszValue = GlobalCopy(g_fake.script);
                break;
            case INTERNET_PER_CONN_PROXY_SERVER:
                o.Value.pszValue = GlobalCopy(g_fake.server);
                break;
            case INTERNET_PER_CONN_PROXY_BYPASS:
                o.Value.pszValue = GlobalCopy(g_fake.bypass);
                break;
        }
    }
    return TRUE;
}

// Replaces the discovery call. The code under test must offer a 1024-byte buffer and these flags;
// a failed discovery is expected to leave no script URL and no evaluation behind.
BOOL WINAPI FakeDetect(char* url, DWORD length, DWORD flags) {
    EXPECT_EQ(1024u, length);
    EXPECT_EQ(3u, flags);
    if (!g_fake.detectOk) {
        ::SetLastError(ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT);
        return FALSE;
    }
    // Copies at most length - 1 characters; when the URL is shorter, strncpy zero-fills the rest
    // of that range.
    std::strncpy(url, g_fake.detectedUrl.c_str(), length - 1);
    return TRUE;
}

// SetUp resets the fake options, deletes the stored proxy files and installs both fakes; TearDown
// puts back the previous function table and deletes the files again, so every test starts with no
// Proxy.ini.
class BrowserProxySettingTest : public testing::Test {
protected:
    void SetUp() override {
        g_fake = FakeOptions();
        proxytest::RemoveProxyStore();
        // SetInternetOptionsApi returns the table it replaces; TearDown needs it to restore the
        // real functions.
        previous_ = SetInternetOptionsApi({&FakeQueryOption, &FakeDetect});
    }
    void TearDown() override {
        SetInternetOptionsApi(previous_);
        proxytest::RemoveProxyStore();
    }

    // Passing true with empty settings text runs the capture from the faked internet options; the
    // Firefox test below passes false with settings text instead. The default gateway is the host
    // the served scripts test for.
    bool SaveSystem(const char* gateway = "gw.example.test") {
        return CBrowserProxySetting().OnSave(true, L"", gateway, false, 0);
    }

    InternetOptionsApi previous_ = {};
};

TEST_F(BrowserProxySettingTest, SystemSettingsWithoutAScriptAreStoredAsRead) {
    struct Case {
        DWORD flags;
        const wchar_t* server;
        const wchar_t* bypass;
        const wchar_t* storedFlag;
    } cases[] = {
        {0, L"", L"", L"1"},  // no flags are stored as direct
        {PROXY_TYPE_DIRECT, L"", L"", L"1"},
        {PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY, L"http=a:80;https=b:443", L"*.corp;<local>", L"3"},
    };
    // The store is not cleared between cases, so each save must overwrite every key it writes; a
    // stale value from the previous case would fail the next one.
    for (const Case& c : cases) {
        g_fake.flags = c.flags;
        g_fake.server = c.server;
        g_fake.bypass = c.bypass;
        // The script URL points at port 1 and must be stored as read but not fetched: without
        // PROXY_TYPE_AUTO_PROXY_URL, Proxy_Script_Running stays "0" and the SSL host and port stay
        // empty.
        g_fake.script = L"http://127.0.0.1:1/never-used.pac";  // only read with flag 4
        ASSERT_TRUE(SaveSystem());
        EXPECT_EQ(c.storedFlag, ReadProxyIni(ProxyIniKey::kIEFlag));
        EXPECT_EQ(c.server, ReadProxyIni(ProxyIniKey::kIEServer));
        EXPECT_EQ(c.bypass, ReadProxyIni(ProxyIniKey::kIEBypass));
        EXPECT_EQ(L"http://127.0.0.1:1/never-used.pac", ReadProxyIni(ProxyIniKey::kIEScript));
        EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kScriptRunning));
        EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslHost));
        EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslPort));
        EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kIEShouldResume));
        EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kFFBrowserRunning));
    }
}

TEST_F(BrowserProxySettingTest, AScriptURLIsEvaluatedForTheGateway) {
    ScriptServer server;
    server.Set("/proxy.pac",
               "function FindProxyForURL(url, host) {\n"
               "  if (host == 'gw.example.test' && url == 'https://gw.example.test/')\n"
               "    return 'PROXY p.corp:8080; DIRECT';\n"
               "  if (host == 'gw.example.test') return 'PROXY u.corp:1';\n"
               "  return 'DIRECT';\n"
               "}\n");
    g_fake.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL;
    g_fake.script = server.WideUrl("/proxy.pac");
    ASSERT_TRUE(SaveSystem());
    EXPECT_EQ(L"5", ReadProxyIni(ProxyIniKey::kIEFlag));
    EXPECT_EQ(server.WideUrl("/proxy.pac"), ReadProxyIni(ProxyIniKey::kIEScript));
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kScriptRunning));
    const std::wstring host = ReadProxyIni(ProxyIniKey::kSslHost);
    EXPECT_TRUE(host == L"p.corp" || host == L"u.corp") << host;
    // Pairs the port with the host found: p.corp gives "8080", u.corp gives "1".
    EXPECT_EQ(host == L"p.corp" ? L"8080" : L"1", ReadProxyIni(ProxyIniKey::kSslPort));
    // The downloaded script is kept beside Proxy.ini.
    EXPECT_TRUE(PathExists(ProxyAutoPacPath()));

    // A script that cannot be fetched still marks the evaluation as run.
    g_fake.script = L"http://127.0.0.1:" + std::to_wstring(proxytest::ClosedPort()) + L"/x.pac";
    // Clearing first removes the SSL host and port from the first save, so the empty values below
    // come from the failed fetch and not from leftovers.
    CBrowserProxySetting().OnClear(0);
    ASSERT_TRUE(SaveSystem());
    // Unlike a failed discovery, a fetch that fails still stores "1": the evaluation was
    // attempted, only its answer is empty.
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kScriptRunning));
    EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslHost));
    EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslPort));
}

// A served script whose answer carries a line break names no proxy: nothing of it reaches
// Proxy.ini, neither as the proxy nor as a key of its own.
TEST_F(BrowserProxySettingTest, AScriptAnswerWithALineBreakIsRefused) {
    ScriptServer server;
    g_fake.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL;
    g_fake.script = server.WideUrl("/proxy.pac");
    for (const char* answer :
         {"PROXY evil.corp\\r\\nInjected_Key=1:8080", "PROXY evil.corp\\nInjected_Key=1:8080",
          "PROXY evil.corp:8080\\r\\nInjected_Key=1"}) {
        SCOPED_TRACE(answer);
        // Cleared on each round so a value kept from the previous answer cannot hide or fake a
        // result.
        CBrowserProxySetting().OnClear(0);
        server.SetAnswer("/proxy.pac", answer);
        ASSERT_TRUE(SaveSystem());
        EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kScriptRunning));
        EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslHost));
        EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslPort));
        // Looks the injected name up as a key of its own, by its literal text rather than a
        // constant.
        EXPECT_EQ(L"", ReadProxyIni(L"Injected_Key"));
        // The file's bytes, whatever its encoding.
        const std::wstring raw = testsupport::ReadWideFile(ProxyIniPath(0));
        const std::string stored(reinterpret_cast<const char*>(raw.data()),
                                 raw.size() * sizeof(wchar_t));
        // Guards the byte search below: if the file's content was not read, the "evil" check would
        // pass on nothing.
        ASSERT_NE(std::string::npos, stored.find("Proxy_")) << "the file was read";
        EXPECT_EQ(std::string::npos, stored.find("evil")) << stored;
    }
}

TEST_F(BrowserProxySettingTest, AutomaticDiscoveryUsesTheDiscoveredURL) {
    ScriptServer server;
    server.SetAnswer("/wpad.dat", "PROXY wpad.corp:3128");
    g_fake.flags = PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_DETECT;
    g_fake.detectOk = TRUE;
    // Discovery hands back a narrow URL; it is expected back as wide text under Proxy_Auto_URL,
    // and the script it names is then evaluated.
    g_fake.detectedUrl = server.Url("/wpad.dat");
    ASSERT_TRUE(SaveSystem());
    EXPECT_EQ(server.WideUrl("/wpad.dat"), ReadProxyIni(ProxyIniKey::kAutoUrl));
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kScriptRunning));
    EXPECT_EQ(L"wpad.corp", ReadProxyIni(ProxyIniKey::kSslHost));
    EXPECT_EQ(L"3128", ReadProxyIni(ProxyIniKey::kSslPort));

    // Failed discovery: no script, nothing evaluated.
    CBrowserProxySetting().OnClear(0);
    // After a clear, a failed discovery must store no URL and "0": nothing was fetched, in
    // contrast to the unreachable script URL above.
    g_fake.detectOk = FALSE;
    ASSERT_TRUE(SaveSystem());
    EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kAutoUrl));
    EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kScriptRunning));
}

// Even when the options cannot be read, the save succeeds and writes the defaults: flag "1"
// (direct), auto flag "0", no server, no evaluation.
TEST_F(BrowserProxySettingTest, UnreadableOptionsStillWriteTheInitialCapture) {
    g_fake.ok = FALSE;
    ASSERT_TRUE(SaveSystem());
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kIEFlag));
    EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kIEAutoFlag));
    EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kIEServer));
    EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kScriptRunning));
}

// RemoveDirectoryW removes only an empty folder, so the ASSERT is what proves the folder is really
// gone before the save.
TEST_F(BrowserProxySettingTest, SaveCreatesAMissingFolder) {
    const std::wstring folder = GetCurrentUserProxyConfDir(0);
    ::RemoveDirectoryW(folder.c_str());
    ASSERT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(folder.c_str()));
    g_fake.flags = PROXY_TYPE_PROXY;
    g_fake.server = L"p:1";
    ASSERT_TRUE(SaveSystem());
    EXPECT_EQ(L"p:1", ReadProxyIni(ProxyIniKey::kIEServer));
}

// Proxy.ini is read by other programs (the helper program, an older control): its section and
// key names are a stored format, pinned here once; the other tests use the constants.
TEST(ProxyIniNamesTest, SectionAndKeyNamesAreTheStoredOnes) {
    const struct {
        const wchar_t* constant;
        const wchar_t* stored;
    } kNames[] = {
        {kOutsideProxySection, L"OUTSIDE_PROXY_CONFIG"},
        {kInsideProxySection, L"INSIDE_PROXY_CONFIG"},
        {ProxyIniKey::kIEAutoFlag, L"IE_Proxy_Auto_Flag"},
        {ProxyIniKey::kIEFlag, L"IE_Proxy_Flag"},
        {ProxyIniKey::kIEScript, L"IE_Proxy_Script"},
        {ProxyIniKey::kIEServer, L"IE_Proxy_Server"},
        {ProxyIniKey::kIEBypass, L"IE_Proxy_ByPass"},
        {ProxyIniKey::kIEShouldResume, L"IE_Proxy_Should_Resume"},
        {ProxyIniKey::kFFBrowserRunning, L"FF_Browser_Running"},
        {ProxyIniKey::kFFFlag, L"FF_Proxy_Flag"},
        {ProxyIniKey::kFFScript, L"FF_Proxy_Script"},
        {ProxyIniKey::kFFServer, L"FF_Proxy_Server"},
        {ProxyIniKey::kFFBypass, L"FF_Proxy_ByPass"},
        {ProxyIniKey::kFFShouldResume, L"FF_Proxy_Should_Resume"},
        {ProxyIniKey::kScriptRunning, L"Proxy_Script_Running"},
        {ProxyIniKey::kAutoUrl, L"Proxy_Auto_URL"},
        {ProxyIniKey::kSslHost, L"Proxy_SSL_Host"},
        {ProxyIniKey::kSslPort, L"Proxy_SSL_Port"},
        {ProxyIniKey::kUserName, L"UserName"},
        {ProxyIniKey::kPassword, L"PassWord"},
        {ProxyIniKey::kDomain, L"Domain"},
    };
    // Compares text, not pointers, so each constant must spell exactly the stored name.
    for (const auto& name : kNames) {
        EXPECT_STREQ(name.stored, name.constant);
    }
}

TEST(FirefoxSettingTest, ReadsOneSettingOutOfTheText) {
    // Doubled braces, spaces around a value, an empty value and an empty piece (",,") are all part
    // of the input the lookup must get through.
    const std::wstring text =
        L"{{network.proxy.type=1, network.proxy.http = p ,network.proxy.http_port=3128,"
        L"network.proxy.ssl=,network.proxy.ssl_port=0,,network.proxy.no_proxies_on=a;b}}";
    // The cases show the rules: the name matches whatever its case, the value is trimmed (" p "
    // gives "p"), and an absent name or a piece with no '=' gives "".
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
    } cases[] = {
        {L"network.proxy.type", L"1"},         {L"NETWORK.PROXY.HTTP", L"p"},
        {L"network.proxy.http_port", L"3128"}, {L"network.proxy.ssl", L""},
        {L"network.proxy.ssl_port", L"0"},     {L"network.proxy.no_proxies_on", L"a;b"},
        {L"network.proxy.socks", L""},         {L"a;b", L""},  // the last piece has no value
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, CBrowserProxySetting::GetFirefoxSetting(text, c.name)) << c.name;
    }
    // Empty, unbalanced or separator-only text yields "" instead of failing.
    for (const wchar_t* odd : {L"", L"{}", L"{{{", L"}}}", L",,,", L"==="}) {
        EXPECT_EQ(L"", CBrowserProxySetting::GetFirefoxSetting(odd, L"network.proxy.type"));
    }
}

// The cases show how the server is stored: four identical proxies collapse to "p:3128"; differing
// ones become "ftp=:;http=h:80;https=s:443;socks=:" with ":" for a missing one; a missing type (or
// garbage) stores flag "3"; type 2 evaluates the autoconfig script.
TEST_F(BrowserProxySettingTest, FirefoxSettingsAreStoredWithTheSslProxy) {
    ScriptServer server;
    server.SetAnswer("/ff.pac", "PROXY ff.corp:8081");
    const std::wstring pac = server.WideUrl("/ff.pac");
    struct Case {
        std::wstring settings;
        const wchar_t* flag;
        const wchar_t* server;
        const wchar_t* sslHost;
        const wchar_t* sslPort;
        const wchar_t* scriptRan;
    } cases[] = {
        {L"{network.proxy.type=1,network.proxy.http=p,network.proxy.http_port=3128,"
         L"network.proxy.ssl=p,network.proxy.ssl_port=3128,network.proxy.ftp=p,"
         L"network.proxy.ftp_port=3128,network.proxy.socks=p,network.proxy.socks_port=3128}",
         L"1", L"p:3128", L"p", L"3128", L"0"},
        {L"{network.proxy.type=1,network.proxy.http=h,network.proxy.http_port=80,"
         L"network.proxy.ssl=s,network.proxy.ssl_port=443}",
         L"1", L"ftp=:;http=h:80;https=s:443;socks=:", L"s", L"443", L"0"},
        {L"{network.proxy.type=0}", L"0", L":", L"", L"", L"0"},
        {L"{network.proxy.http=,network.proxy.http_port=0}", L"3", L"ftp=:;http=:0;https=:;socks=:",
         L"", L"", L"0"},
        {L"garbage", L"3", L":", L"", L"", L"0"},
        {L"{network.proxy.type=2,network.proxy.autoconfig_url=" + pac + L"}", L"2", L":",
         L"ff.corp", L"8081", L"1"},
    };
    for (const Case& c : cases) {
        // Each case starts from a cleared store so SSL and script keys come only from that case's
        // settings.
        CBrowserProxySetting().OnClear(0);
        ASSERT_TRUE(CBrowserProxySetting().OnSave(false, c.settings.c_str(), "gw", true, 0));
        // A Firefox save stores "1" here, while the system save in the first test leaves this key
        // empty.
        EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kFFBrowserRunning)) << c.settings;
        EXPECT_EQ(c.flag, ReadProxyIni(ProxyIniKey::kFFFlag)) << c.settings;
        EXPECT_EQ(c.server, ReadProxyIni(ProxyIniKey::kFFServer)) << c.settings;
        EXPECT_EQ(c.sslHost, ReadProxyIni(ProxyIniKey::kSslHost)) << c.settings;
        EXPECT_EQ(c.sslPort, ReadProxyIni(ProxyIniKey::kSslPort)) << c.settings;
        EXPECT_EQ(c.scriptRan, ReadProxyIni(ProxyIniKey::kScriptRunning)) << c.settings;
        EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kFFShouldResume)) << c.settings;
    }
}

TEST_F(BrowserProxySettingTest, ClearBacksUpAndResetsButKeepsThreeKeys) {
    // With no Proxy.ini, clearing creates nothing, neither the file nor a backup.
    CBrowserProxySetting().OnClear(0);  // missing file: nothing is created
    EXPECT_FALSE(PathExists(ProxyIniPath(0)));

    WriteProxyIni({{ProxyIniKey::kIEFlag, L"5"},
                   {ProxyIniKey::kIEServer, L"p:1"},
                   {ProxyIniKey::kIEShouldResume, L"7"},
                   {ProxyIniKey::kFFShouldResume, L"8"},
                   {ProxyIniKey::kAutoUrl, L"http://wpad/wpad.dat"},
                   {ProxyIniKey::kScriptRunning, L"1"},
                   {ProxyIniKey::kSslHost, L"old"},
                   {ProxyIniKey::kFFBrowserRunning, L"1"},
                   {ProxyIniKey::kFFFlag, L"3"}});
    const std::wstring pac = ProxyAutoPacPath();
    ::CloseHandle(::CreateFileW(pac.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(PathExists(pac));

    // Clearing resets the captured values to their initial ones but keeps both should-resume keys
    // and the discovered URL as they were ("7", "8" and the wpad URL).
    CBrowserProxySetting().OnClear(0);
    EXPECT_EQ(L"1", ReadProxyIni(ProxyIniKey::kIEFlag));
    EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kIEServer));
    EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kScriptRunning));
    EXPECT_EQ(L"", ReadProxyIni(ProxyIniKey::kSslHost));
    EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kFFBrowserRunning));
    EXPECT_EQ(L"0", ReadProxyIni(ProxyIniKey::kFFFlag));
    EXPECT_EQ(L"7", ReadProxyIni(ProxyIniKey::kIEShouldResume));
    EXPECT_EQ(L"8", ReadProxyIni(ProxyIniKey::kFFShouldResume));
    EXPECT_EQ(L"http://wpad/wpad.dat", ReadProxyIni(ProxyIniKey::kAutoUrl));
    EXPECT_FALSE(PathExists(pac));

    // The backup holds the values from before the clear, such as the SSL host "old".
    INIFile backup(GetCurrentUserProxyConfDir(0) + L"\\Proxy_backup.ini");
    wchar_t value[64] = {};
    backup.GetString(kOutsideProxySection, ProxyIniKey::kSslHost, value, 63, L"");
    EXPECT_STREQ(L"old", value);
}

class ProxyCredentialsTest : public testing::Test {
protected:
    void SetUp() override { proxytest::RemoveProxyStore(); }
    void TearDown() override { proxytest::RemoveProxyStore(); }

    struct Read {
        bool found;
        std::wstring user, password, domain;
    };
    // The buffers start as "u?", "d?" and "p?" so a test can tell whether GetProxyInfo wrote them;
    // the default kind is the one the saves below use.
    static Read Get(bool outside, int kind = 3) {
        wchar_t user[260] = L"u?", domain[260] = L"d?";
        SecretWString password(L"p?");
        const bool found =
            CBrowserProxySetting().GetProxyInfo(user, 260, &password, domain, 260, outside, kind);
        return {found, user, password.c_str(), domain};
    }
};

TEST_F(ProxyCredentialsTest, SavedCredentialsReadBackPerSection) {
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    // Before any save nothing is found and the caller's user buffer is left as it was.
    const Read missing = Get(true);
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(L"u?", missing.user);  // untouched

    // Non-ASCII text survives in the password only: it is stored as Base64, while the INI file
    // itself is read through code page 936 and written through the system code page.
    CBrowserProxySetting store;
    // The semicolon, '=' and '#' would carry meaning in INI text; reading the password back intact
    // shows they are stored encoded.
    ASSERT_TRUE(store.SaveProxyInfo(L"j.doe", L"p\u00e4ss w\u00f6rt;=#", L"CORP", true, 3));
    ASSERT_TRUE(store.SaveProxyInfo(L"inner", L"Secret-Inside-77", L"", false, 3));
    const Read outside = Get(true);
    EXPECT_TRUE(outside.found);
    EXPECT_EQ(L"j.doe", outside.user);
    EXPECT_EQ(L"p\u00e4ss w\u00f6rt;=#", outside.password);
    EXPECT_EQ(L"CORP", outside.domain);
    const Read inside = Get(false);
    EXPECT_EQ(L"inner", inside.user);
    EXPECT_EQ(L"Secret-Inside-77", inside.password);
    EXPECT_EQ(L"", inside.domain);

    // The file holds the protected password only, and the log never shows it.
    const std::wstring stored = ReadProxyIni(ProxyIniKey::kPassword, 3, kInsideProxySection);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(std::wstring::npos, stored.find(L"Secret"));
    // Base64 of a blob the data protection gives back: plain Base64 of the password fails here.
    std::string blob;
    ASSERT_TRUE(Base64Decode(std::string(stored.begin(), stored.end()), &blob)) << "Base64";
    EXPECT_EQ(std::string::npos, blob.find("Secret-Inside-77"));
    DATA_BLOB in = {static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(&blob[0])};
    DATA_BLOB out = {};
    // Unprotecting succeeds for the current user, which shows the blob came from the data
    // protection API and not from plain Base64.
    ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    // The length is 17 because the protected data holds the 16 characters of the password plus its
    // terminating zero.
    EXPECT_EQ(std::string("Secret-Inside-77", 17),
              std::string(reinterpret_cast<const char*>(out.pbData), out.cbData));
    // CryptUnprotectData allocates the output with LocalAlloc, so the caller frees it with
    // LocalFree.
    LocalFree(out.pbData);
    // The read is logged with the user and domain in clear and the password masked as five
    // asterisks.
    EXPECT_TRUE(log.Contains(L"GetProxyInfo:uname:inner, pwd:*****, domain:"));
    EXPECT_FALSE(log.Contains(L"Secret-Inside-77"));
    EXPECT_FALSE(log.Contains(L"w\u00f6rt"));
}

TEST_F(ProxyCredentialsTest, APasswordProtectedElsewhereReadsAsEmpty) {
    const std::string garbage = "not a protected blob at all";
    const std::wstring validBase64OfGarbage =
        MultiByteToWideString(make_base64_string2(garbage), CP_ACP);
    // Three bad stored values: text that is not Base64, Base64 with misplaced padding, and valid
    // Base64 of bytes that were never protected. Each must still find the entry, keep user and
    // domain, and give an empty password.
    for (const std::wstring& stored :
         {std::wstring(L"%%%not base64%%%"), std::wstring(L"QQ=A"), validBase64OfGarbage}) {
        // Saving again on each round rewrites the whole entry before the password is replaced by
        // hand.
        ASSERT_TRUE(CBrowserProxySetting().SaveProxyInfo(L"user", L"pw", L"dom", true, 3));
        INIFile ini(ProxyIniPath(3));
        ini.SetString(kOutsideProxySection, ProxyIniKey::kPassword, stored.c_str());
        ASSERT_TRUE(ini.Save());
        const Read read = Get(true);
        EXPECT_TRUE(read.found) << stored;
        EXPECT_EQ(L"user", read.user);
        EXPECT_EQ(L"", read.password) << stored;
        EXPECT_EQ(L"dom", read.domain);
    }
}

TEST_F(ProxyCredentialsTest, CopiesAreBoundedByTheCallersBuffers) {
    // 259 characters fills a 260-character buffer like the ones Get uses, far more than the
    // 8-character buffers below.
    const std::wstring longName(259, L'n');
    ASSERT_TRUE(CBrowserProxySetting().SaveProxyInfo(longName.c_str(), L"password-long",
                                                     longName.c_str(), true, 3));
    // guard follows text directly, so a copy past eight characters would change the 'G' values
    // checked at the end.
    struct Guarded {
        wchar_t text[8];
        wchar_t guard[8];
    } user, domain;
    for (Guarded* g : {&user, &domain}) {
        std::wmemset(g->guard, L'G', 8);
    }
    SecretWString password;
    ASSERT_TRUE(
        CBrowserProxySetting().GetProxyInfo(user.text, 8, &password, domain.text, 8, true, 3));
    // An 8-character buffer takes 7 characters and the terminator; the password, held in a
    // SecretWString, comes back whole.
    EXPECT_STREQ(L"nnnnnnn", user.text);
    EXPECT_STREQ(L"password-long", password.c_str());
    EXPECT_STREQ(L"nnnnnnn", domain.text);
    for (Guarded* g : {&user, &domain}) {
        EXPECT_EQ(std::wstring(8, L'G'), std::wstring(g->guard, 8));
    }
}

}  // namespace
