// The portal request driver with its download replaced: the road chosen from Proxy.ini, the
// proxy credential ladder with the real dialog and message box (a pilot thread answers them; the
// test script provides the display), the credentials kept afterwards and the reply's text.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Base64.h"
#include "common/INIFile.h"
#include "common/ProxySettings.h"
#include "common/Utility.h"
#include "portal/PortalRequest.h"
#include "proxy/BrowserProxySetting.h"
#include "proxy/ProxyAuthenDialogResource.h"
#include "proxy/ProxyIniFile.h"
#include "support/DialogWindows.h"
#include "support/GatewaySimulator.h"
#include "support/IsolatedGatewayTrust.h"
#include "support/KerberosPeer.h"
#include "support/LogCapture.h"
#include "support/TunnelTestSupport.h"

namespace {

// What one attempt saw of the settings.
struct Attempt {
    uint32_t mode;
    uint32_t useCredentials;
    std::wstring host;
    uint32_t port;
    std::wstring userName;
    std::wstring password;
    std::wstring domain;
};

// The scripted downloads: each attempt takes the next code (the last one repeats); 0 answers
// with replyBytes.
struct Script {
    std::vector<uint32_t> codes{0};
    std::string replyBytes = "ret=1";
    std::vector<Attempt> attempts;
};
Script* g_script = nullptr;

RoadResult ScriptedDownload(const std::wstring&, BSTR* body, PortalRequestContext* context) {
    Script& script = *g_script;
    const ProxySettings* settings = &context->proxy;
    script.attempts.push_back({settings->mode, settings->useCredentials, settings->host,
                               settings->port, settings->userName, settings->password.c_str(),
                               settings->domain});
    const size_t index = script.attempts.size() - 1;
    const uint32_t code =
        script.codes[index < script.codes.size() ? index : script.codes.size() - 1];
    if (code != 0) {
        return RoadResult::FromCode(code);
    }
    *body = ::SysAllocStringByteLen(script.replyBytes.data(),
                                    static_cast<UINT>(script.replyBytes.size()));
    return RoadResult::Ok();
}

// A user's answer to one window of the ladder.
struct Answer {
    enum Kind { kCredentials, kCancel, kMessage };
    Answer(Kind k, std::wstring u = L"", std::wstring p = L"", std::wstring d = L"")
        : kind(k), user(std::move(u)), password(std::move(p)), domain(std::move(d)) {}
    Kind kind;
    std::wstring user, password, domain;
};

// What the pilot saw.
struct SeenWindow {
    bool found = false;
    bool domainEnabled = false;
    std::wstring text;  // the message box's text
};

using testsupport::WaitForDialog;

void WaitUntilGone(HWND window) {
    for (int waited = 0; waited < 10000 && ::IsWindow(window); waited += 20) {
        ::Sleep(20);
    }
}

// Answers the windows in order, as a user would; a window that does not come ends the answers.
// Until Join the pilot then cancels any further window and counts it as a failure, so a request
// that asks more often than the test expects ends instead of waiting on a dialog no one answers.
class Pilot {
public:
    explicit Pilot(std::vector<Answer> answers) : answers_(std::move(answers)) {
        seen_.resize(answers_.size());
        thread_ = std::thread([this] {
            Run();
            CancelTheRest();
        });
    }
    ~Pilot() { Join(); }
    void Join() {
        if (!thread_.joinable()) {
            return;
        }
        stop_ = true;
        thread_.join();
        if (unexpected_ != 0) {
            ADD_FAILURE() << unexpected_ << " window(s) beyond the pilot's answers were cancelled";
        }
    }
    const std::vector<SeenWindow>& Seen() const { return seen_; }

private:
    void Run() {
        for (size_t i = 0; i < answers_.size(); ++i) {
            const Answer& answer = answers_[i];
            const bool message = answer.kind == Answer::kMessage;
            HWND window = WaitForDialog(message ? kPortalMessageCaption : L"Proxy Authentication");
            if (window == nullptr) {
                return;
            }
            SeenWindow& seen = seen_[i];
            seen.found = true;
            if (message) {
                wchar_t text[512] = {};
                ::GetDlgItemTextW(window, 0xFFFF, text, ARRAYSIZE(text));
                seen.text = text;
                ::PostMessageW(window, WM_COMMAND, IDOK, 0);
            } else {
                seen.domainEnabled = ::IsWindowEnabled(::GetDlgItem(window, IDC_PROXY_DOMAIN)) != 0;
                ::SetDlgItemTextW(window, IDC_PROXY_USER, answer.user.c_str());
                ::SetDlgItemTextW(window, IDC_PROXY_PASSWORD, answer.password.c_str());
                ::SetDlgItemTextW(window, IDC_PROXY_DOMAIN, answer.domain.c_str());
                const int button = answer.kind == Answer::kCancel ? IDCANCEL : IDOK;
                ::PostMessageW(::GetDlgItem(window, button), BM_CLICK, 0, 0);
            }
            WaitUntilGone(window);
        }
    }

    void CancelTheRest() {
        while (!stop_) {
            if (HWND box = VisibleDialog(kPortalMessageCaption)) {
                ++unexpected_;
                ::PostMessageW(box, WM_COMMAND, IDOK, 0);
                WaitUntilGone(box);
            }
            if (HWND asking = VisibleDialog(L"Proxy Authentication")) {
                ++unexpected_;
                ::PostMessageW(::GetDlgItem(asking, IDCANCEL), BM_CLICK, 0, 0);
                WaitUntilGone(asking);
            }
            ::Sleep(20);
        }
    }

    static HWND VisibleDialog(const wchar_t* caption) {
        HWND window = ::FindWindowW(L"#32770", caption);
        return window != nullptr && ::IsWindowVisible(window) ? window : nullptr;
    }

    std::vector<Answer> answers_;
    std::vector<SeenWindow> seen_;
    std::atomic<bool> stop_{false};
    int unexpected_ = 0;
    std::thread thread_;
};

const wchar_t kTooMany[] =
    L"Proxy authentication failed and more than three times, exit current VPN connection";
const wchar_t kCanceled[] = L"Proxy authentication canceled by user, exit current VPN connection";

class PortalRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script_;
        previous_ = SetPortalDownloadFunction(&ScriptedDownload);
        ::DeleteFileW(ProxyIniPath(0).c_str());
        ::DeleteFileW(ProxyIniPath(3).c_str());
    }
    void TearDown() override {
        SetPortalDownloadFunction(previous_);
        g_script = nullptr;
        ::DeleteFileW(ProxyIniPath(0).c_str());
        ::DeleteFileW(ProxyIniPath(3).c_str());
    }

    // Writes the capture's keys into Proxy.ini (the folder may not exist yet).
    static void WriteCapture(const std::vector<std::pair<std::wstring, std::wstring>>& keys) {
        ASSERT_TRUE(EnsureProxyIni(0, L"test: "));
        INIFile ini(ProxyIniPath(0));
        for (const auto& key : keys) {
            ini.SetString(kOutsideProxySection, key.first.c_str(), key.second.c_str());
        }
        ASSERT_TRUE(ini.Save());
    }

    struct Saved {
        bool found = false;
        std::wstring user, password, domain, proxyHost;
        uint32_t proxyPort = 0;
    };
    static Saved SavedCredentials() {
        wchar_t user[128] = {}, domain[128] = {};
        SecretWString password;
        Saved saved;
        saved.found = CBrowserProxySetting().GetProxyInfo(user, 128, &password, domain, 128, true,
                                                          3, &saved.proxyHost, &saved.proxyPort);
        saved.user = user;
        saved.password = password.c_str();
        saved.domain = domain;
        return saved;
    }
    // Credentials saved for the proxy host:port (an empty host: saved before the proxy was
    // recorded).
    static void SaveCredentials(const wchar_t* host, uint32_t port) {
        ASSERT_TRUE(CBrowserProxySetting().SaveProxyInfo(L"saved-user", L"saved-pass", L"SAVED-DOM",
                                                         true, 3, host, port));
    }
    // The saved credentials are still the ones SaveCredentials wrote for host:port.
    static void ExpectSavedUnchanged(const wchar_t* host, uint32_t port) {
        const Saved saved = SavedCredentials();
        EXPECT_EQ(L"saved-user", saved.user);
        EXPECT_EQ(L"saved-pass", saved.password);
        EXPECT_EQ(L"SAVED-DOM", saved.domain);
        EXPECT_EQ(host, saved.proxyHost);
        EXPECT_EQ(port, saved.proxyPort);
    }
    // Proxy.ini names the proxy 127.0.0.1:port, as a proxy script's answer.
    static void NameProxy(uint32_t port) {
        WriteCapture({{L"Proxy_Script_Running", L"1"},
                      {L"Proxy_SSL_Host", L"127.0.0.1"},
                      {L"Proxy_SSL_Port", std::to_wstring(port)}});
    }

    Script script_;
    PortalDownloadFunction previous_ = nullptr;
};

TEST_F(PortalRequestTest, ProxyIniChoosesTheRoad) {
    struct Case {
        const char* name;
        bool writeFile;
        std::vector<std::pair<std::wstring, std::wstring>> keys;
        uint32_t mode;
        uint32_t useCredentials;
        std::wstring host;
        uint32_t port;
    };
    const std::vector<std::pair<std::wstring, std::wstring>> ssl = {
        {L"Proxy_SSL_Host", L"proxy.corp.example"}, {L"Proxy_SSL_Port", L"8080"}};
    auto with = [&](std::vector<std::pair<std::wstring, std::wstring>> keys) {
        keys.insert(keys.end(), ssl.begin(), ssl.end());
        return keys;
    };
    const Case cases[] = {
        {"no file", false, {}, PROXY_MODE_DISCOVER, 0, L"", 0},
        {"empty file", true, {}, PROXY_MODE_DISCOVER, 0, L"", 0},
        {"firefox direct", true, with({{L"FF_Browser_Running", L"1"}, {L"FF_Proxy_Flag", L"0"}}),
         PROXY_MODE_DIRECT, 0, L"", 0},
        {"firefox manual", true, with({{L"FF_Browser_Running", L"1"}, {L"FF_Proxy_Flag", L"2"}}),
         PROXY_MODE_NAMED, 1, L"proxy.corp.example", 8080},
        {"firefox flag 4", true, with({{L"FF_Browser_Running", L"1"}, {L"FF_Proxy_Flag", L"4"}}),
         PROXY_MODE_DIRECT, 0, L"", 0},
        {"script answer", true, with({{L"Proxy_Script_Running", L"1"}}), PROXY_MODE_NAMED, 1,
         L"proxy.corp.example", 8080},
        {"script not run", true, with({{L"Proxy_Script_Running", L"0"}}), PROXY_MODE_DISCOVER, 0,
         L"", 0},
        {"port 0",
         true,
         {{L"Proxy_Script_Running", L"1"}, {L"Proxy_SSL_Host", L"p"}, {L"Proxy_SSL_Port", L"0"}},
         PROXY_MODE_DISCOVER,
         0,
         L"",
         0},
        {"port not a number",
         true,
         {{L"Proxy_Script_Running", L"1"}, {L"Proxy_SSL_Host", L"p"}, {L"Proxy_SSL_Port", L"x80"}},
         PROXY_MODE_DISCOVER,
         0,
         L"",
         0},
        {"port too large",
         true,
         {{L"Proxy_Script_Running", L"1"},
          {L"Proxy_SSL_Host", L"p"},
          {L"Proxy_SSL_Port", L"70000"}},
         PROXY_MODE_DISCOVER,
         0,
         L"",
         0},
        {"no host",
         true,
         {{L"Proxy_Script_Running", L"1"}, {L"Proxy_SSL_Port", L"3128"}},
         PROXY_MODE_DISCOVER,
         0,
         L"",
         0},
        {"long host cut",
         true,
         {{L"Proxy_Script_Running", L"1"},
          {L"Proxy_SSL_Host", std::wstring(250, L'h')},
          {L"Proxy_SSL_Port", L"3128"}},
         PROXY_MODE_NAMED,
         1,
         std::wstring(ProxySettings::kTextLimit, L'h'),
         3128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::DeleteFileW(ProxyIniPath(0).c_str());
        if (c.writeFile) {
            WriteCapture(c.keys);
        }
        script_.attempts.clear();
        EXPECT_EQ(L"ret=1", SendHttpRequestByURL(L"get-timeleft"));
        ASSERT_EQ(1u, script_.attempts.size());
        const Attempt& a = script_.attempts[0];
        EXPECT_EQ(c.mode, a.mode);
        EXPECT_EQ(c.useCredentials, a.useCredentials);
        EXPECT_EQ(c.host, a.host);
        EXPECT_EQ(c.port, a.port);
        EXPECT_EQ(L"", a.userName);
        // A proxy that asked for nothing was given nothing: no credentials are saved.
        EXPECT_FALSE(SavedCredentials().found);
    }
}

// Credentials saved for another proxy are not offered to this one: the dialog asks at once.
// Three refused answers end the request and leave the saved credentials as they were.
TEST_F(PortalRequestTest, BasicEveryTimeAsksThreeTimesThenGivesUp) {
    NameProxy(3128);
    SaveCredentials(L"127.0.0.1", 8080);
    script_.codes = {802};
    Pilot pilot({{Answer::kCredentials, L"u1", L"p1", L"d1"},
                 {Answer::kCredentials, L"u2", L"p2", L""},
                 {Answer::kCredentials, L" u3 ", L"p3", L""},
                 {Answer::kMessage}});
    EXPECT_EQ(L"", SendHttpRequestByURL(L"get-timeleft"));
    pilot.Join();

    ASSERT_EQ(4u, script_.attempts.size());
    EXPECT_EQ(L"", script_.attempts[0].userName);
    EXPECT_EQ(L"u1", script_.attempts[1].userName);
    EXPECT_EQ(L"p1", script_.attempts[1].password);
    EXPECT_EQ(L"", script_.attempts[1].domain);  // the field was disabled
    EXPECT_EQ(L"u2", script_.attempts[2].userName);
    EXPECT_EQ(L"u3", script_.attempts[3].userName);
    for (const Attempt& attempt : script_.attempts) {
        EXPECT_NE(L"saved-pass", attempt.password);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(pilot.Seen()[i].found) << i;
        EXPECT_FALSE(pilot.Seen()[i].domainEnabled) << i;
    }
    EXPECT_EQ(kTooMany, pilot.Seen()[3].text);
    ExpectSavedUnchanged(L"127.0.0.1", 8080);
}

TEST_F(PortalRequestTest, CancelInTheFirstDialogEndsAndKeepsTheSavedCredentials) {
    NameProxy(3128);
    SaveCredentials(L"127.0.0.1", 8080);
    script_.codes = {803};
    Pilot pilot({{Answer::kCancel}, {Answer::kMessage}});
    EXPECT_EQ(L"", SendHttpRequestByURL(L"get-timeleft"));
    pilot.Join();
    EXPECT_EQ(1u, script_.attempts.size());
    EXPECT_TRUE(pilot.Seen()[0].domainEnabled);  // NTLM asks for a domain
    EXPECT_EQ(kCanceled, pilot.Seen()[1].text);
    ExpectSavedUnchanged(L"127.0.0.1", 8080);
}

TEST_F(PortalRequestTest, TypedCredentialsAreUsedAndKeptWithTheirProxy) {
    NameProxy(3128);
    script_.codes = {803, 0};
    Pilot pilot({{Answer::kCredentials, L"jdoe", L"Pa55 word", L"CORP"}});
    EXPECT_EQ(L"ret=1", SendHttpRequestByURL(L"get-timeleft"));
    pilot.Join();
    ASSERT_EQ(2u, script_.attempts.size());
    EXPECT_EQ(L"CORP", script_.attempts[1].domain);
    const auto saved = SavedCredentials();
    EXPECT_EQ(L"jdoe", saved.user);
    EXPECT_EQ(L"Pa55 word", saved.password);
    EXPECT_EQ(L"CORP", saved.domain);
    EXPECT_EQ(L"127.0.0.1", saved.proxyHost);
    EXPECT_EQ(3128u, saved.proxyPort);
}

// Credentials saved for the proxy that asks, or saved before the proxy was recorded while
// Proxy.ini names that proxy, are tried once without a dialog; the next save records the proxy.
TEST_F(PortalRequestTest, SavedCredentialsOfTheAskingProxyAreTriedWithoutADialog) {
    struct Case {
        const wchar_t* savedHost;
        uint32_t savedPort;
        uint32_t code;
        const wchar_t* domain;  // what the retry offers
    };
    for (const Case& c : {Case{L"127.0.0.1", 3128, 803, L"SAVED-DOM"},
                          Case{L"127.0.0.1", 3128, 802, L""}, Case{L"", 0, 802, L""}}) {
        SCOPED_TRACE(c.savedPort);
        NameProxy(3128);
        SaveCredentials(c.savedHost, c.savedPort);
        script_.attempts.clear();
        script_.codes = {c.code, 0};
        EXPECT_EQ(L"ret=1", SendHttpRequestByURL(L"get-timeleft"));
        ASSERT_EQ(2u, script_.attempts.size());
        EXPECT_EQ(L"saved-user", script_.attempts[1].userName);
        EXPECT_EQ(L"saved-pass", script_.attempts[1].password);
        EXPECT_EQ(c.domain, script_.attempts[1].domain);
        EXPECT_EQ(3128u, SavedCredentials().proxyPort);
    }
}

// A proxy that answers 407 but is not the one Proxy.ini names (a discovered one) never gets
// legacy credentials silently either.
TEST_F(PortalRequestTest, LegacyCredentialsAreNotOfferedToADiscoveredProxy) {
    SaveCredentials(L"", 0);
    script_.codes = {802};
    Pilot pilot({{Answer::kCancel}, {Answer::kMessage}});
    EXPECT_EQ(L"", SendHttpRequestByURL(L"get-timeleft"));
    pilot.Join();
    ASSERT_EQ(1u, script_.attempts.size());
    EXPECT_TRUE(pilot.Seen()[0].found);
    ExpectSavedUnchanged(L"", 0);
}

TEST_F(PortalRequestTest, OtherFailuresGiveUpAtOnce) {
    for (uint32_t code : {2u, 3u, 103u, 207u}) {
        script_.attempts.clear();
        script_.codes = {code};
        EXPECT_EQ(L"", SendHttpRequestByURL(L"get-timeleft")) << code;
        EXPECT_EQ(1u, script_.attempts.size()) << code;
    }
    EXPECT_FALSE(SavedCredentials().found);
}

TEST_F(PortalRequestTest, ControlCharactersInTheTargetRefuseTheRequest) {
    for (const auto& bad : {std::make_pair(L"gw\r\nX-Injected: 1", L"TQsession=abc"),
                            std::make_pair(L"gw", L"TQsession=abc\r\nX-Injected: 1")}) {
        PortalTarget target;
        target.host = bad.first;
        target.port = 443;
        target.cookie = bad.second;
        testsupport::LogCapture log;
        std::wstring reply;
        EXPECT_FALSE(SendPortalRequest(target, L"get-timeleft", &reply).IsOk());
        EXPECT_TRUE(script_.attempts.empty());
        EXPECT_TRUE(log.Contains(L"request refused"));
    }
}

TEST_F(PortalRequestTest, ReplyIsReadInTheThreadCodePageUpToTheFirstZero) {
    const LCID previous = ::GetThreadLocale();
    ASSERT_TRUE(::SetThreadLocale(
        MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT)));
    script_.replyBytes = std::string("ret=1;msg=\xC4\xE3\xBA\xC3", 14) + std::string("\0tail", 5);
    const std::wstring reply = SendHttpRequestByURL(L"warning-time");
    ::SetThreadLocale(previous);
    EXPECT_EQ(L"ret=1;msg=\x4F60\x597D", reply);  // 你好 in code page 936
}

// Names a proxy in Proxy.ini as a capture would.
void NameProxyInIni(uint16_t port, const wchar_t* host = L"127.0.0.1") {
    ASSERT_TRUE(EnsureProxyIni(0, L"test: "));
    INIFile ini(ProxyIniPath(0));
    ini.SetString(kOutsideProxySection, L"Proxy_Script_Running", L"1");
    ini.SetString(kOutsideProxySection, L"Proxy_SSL_Host", host);
    ini.SetString(kOutsideProxySection, L"Proxy_SSL_Port", std::to_wstring(port).c_str());
    ASSERT_TRUE(ini.Save());
}

// What one portal request through the ladder came to, with what the pilot saw.
struct LadderRun {
    RoadResult result;
    std::wstring reply;
    std::vector<SeenWindow> seen;
};

// One portal request for the time left while the pilot gives the answers.
LadderRun RequestAnswering(const PortalTarget& target, std::vector<Answer> answers) {
    Pilot pilot(std::move(answers));
    LadderRun run;
    run.result = SendPortalRequest(target, L"get-timeleft", &run.reply);
    pilot.Join();
    run.seen = pilot.Seen();
    return run;
}

// The whole ladder over the real road: Proxy.ini names the NTLM test proxy, no credentials are
// saved. The first attempt learns NTLM and tries it with the logged-on user's credentials; with
// nothing saved for this proxy the dialog asks at once, with its domain field enabled; the typed
// credentials are granted and kept.
class PortalLadderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        simulator_ = new testsupport::GatewaySimulator();
        ASSERT_TRUE(simulator_->Start());
        gateway_ = simulator_->ListenPortalGateway("TQsession=l4dder");
        ASSERT_NE(0, gateway_);
    }
    static void TearDownTestSuite() {
        delete simulator_;
        simulator_ = nullptr;
    }
    void SetUp() override {
        ::DeleteFileW(ProxyIniPath(0).c_str());
        ::DeleteFileW(ProxyIniPath(3).c_str());
    }
    void TearDown() override {
        ::DeleteFileW(ProxyIniPath(0).c_str());
        ::DeleteFileW(ProxyIniPath(3).c_str());
    }

    // The simulated gateway the ladder's requests go to.
    static PortalTarget Gateway() {
        PortalTarget target;
        target.host = L"localhost";
        target.port = gateway_;
        target.cookie = L"TQsession=l4dder";
        return target;
    }

    static testsupport::GatewaySimulator* simulator_;
    static uint16_t gateway_;
};

testsupport::GatewaySimulator* PortalLadderTest::simulator_ = nullptr;
uint16_t PortalLadderTest::gateway_ = 0;

TEST_F(PortalLadderTest, NtlmProxyWithoutSavedCredentialsAsksWithADomain) {
    const uint16_t proxy = tunneltest::PeerPort("ntlm_proxy");
    ASSERT_NE(0, proxy);
    NameProxyInIni(proxy);
    testsupport::LogCapture log;
    const PortalTarget target = Gateway();
    const LadderRun run =
        RequestAnswering(target, {{Answer::kCredentials, L"proxyuser", L"Pr0xy-Pass", L"TESTDOM"}});

    EXPECT_TRUE(run.result.IsOk()) << run.result.Code();
    EXPECT_EQ(0u, run.reply.find(L"{ret:1, idle_left:")) << run.reply;
    ASSERT_TRUE(run.seen[0].found);
    EXPECT_TRUE(run.seen[0].domainEnabled);
    // The one failed attempt ended asking for a domain scheme's credentials.
    const std::wstring text = log.Text();
    size_t asked = 0;
    for (size_t at = text.find(L"failed, error is 803"); at != std::wstring::npos;
         at = text.find(L"failed, error is 803", at + 1)) {
        ++asked;
    }
    EXPECT_EQ(1u, asked);
    EXPECT_FALSE(log.Contains(L"error is 802"));
    EXPECT_FALSE(log.Contains(L"bDisableDomain is 1"));
    EXPECT_FALSE(log.Contains(L"Pr0xy-Pass"));
    // The granted credentials are kept, domain included.
    wchar_t user[128] = {}, domain[128] = {};
    SecretWString password;
    ASSERT_TRUE(CBrowserProxySetting().GetProxyInfo(user, 128, &password, domain, 128, true, 3));
    EXPECT_STREQ(L"proxyuser", user);
    EXPECT_STREQ(L"TESTDOM", domain);
}

// Without a Kerberos ticket the Negotiate proxy refuses the logged-on user: the dialog asks with
// its domain field enabled, and the realm's credentials typed there are granted. Neither the
// password nor a token reaches the log.
TEST_F(PortalLadderTest, NegotiateProxyWithoutATicketAsksWithADomain) {
    const uint16_t proxy = tunneltest::PeerPort(testsupport::kKerberosPeer);
    ASSERT_NE(0, proxy);
    testsupport::NoKerberosTicket noTicket;
    ASSERT_TRUE(noTicket.ok());
    NameProxyInIni(proxy, L"localhost");
    testsupport::LogCapture log;
    const PortalTarget target = Gateway();
    const LadderRun run = RequestAnswering(
        target, {{Answer::kCredentials, L"kerbuser", L"Kerb-Pass", L"ORVEL.TEST"}});

    EXPECT_TRUE(run.result.IsOk()) << run.result.Code();
    EXPECT_EQ(0u, run.reply.find(L"{ret:1, idle_left:")) << run.reply;
    ASSERT_TRUE(run.seen[0].found);
    EXPECT_TRUE(run.seen[0].domainEnabled);
    EXPECT_TRUE(log.Contains(L"failed, error is 803"));
    EXPECT_FALSE(log.Contains(L"error is 802"));
    EXPECT_FALSE(log.Contains(L"Kerb-Pass"));
    EXPECT_FALSE(log.Contains(L"Negotiate YII"));
    EXPECT_FALSE(log.Contains(L"Negotiate TlRMTVNT"));
}

// squid with Digest and nothing saved: the refusal leads to the dialog with its domain field
// disabled; a wrong password leads to it once more, and the right one reaches the gateway. No
// password or Digest response reaches the log.
TEST_F(PortalLadderTest, DigestProxyAsksThroughTheDialogUntilTheRightPassword) {
    const uint16_t proxy = tunneltest::PeerPort("squid_digest");
    ASSERT_NE(0, proxy);
    NameProxyInIni(proxy);
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    const PortalTarget target = Gateway();
    const LadderRun run = RequestAnswering(target, {{Answer::kCredentials, L"alice", L"Wr0ng-Pass"},
                                                    {Answer::kCredentials, L"alice", L"Dg-Pass"}});

    EXPECT_TRUE(run.result.IsOk()) << run.result.Code();
    EXPECT_EQ(0u, run.reply.find(L"{ret:1, idle_left:")) << run.reply;
    for (const SeenWindow& seen : run.seen) {
        EXPECT_TRUE(seen.found);
        EXPECT_FALSE(seen.domainEnabled);
    }
    EXPECT_TRUE(log.Contains(L"Proxy-Authorization: Digest *****'"));
    EXPECT_FALSE(log.Contains(L"error is 803"));
    for (const wchar_t* secret : {L"Dg-Pass", L"Wr0ng-Pass", L"response=", L"l4dder"}) {
        EXPECT_FALSE(log.Contains(secret)) << secret;
    }
}

// A secret as the log file could hold it: UTF-16 (the log's own encoding) or UTF-8 bytes.
bool BytesHold(const std::string& bytes, const std::string& secret) {
    std::string wide;
    for (char c : secret) {
        wide += c;
        wide += '\0';
    }
    return bytes.find(secret) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// Credentials typed for squid are granted and saved with squid. Then the NTLM test proxy asks:
// the dialog appears, and nothing of squid's credentials reaches the NTLM proxy. Neither
// session leaves a password, a Basic value, an NTLM token or the cookie in the log.
TEST_F(PortalLadderTest, SavedCredentialsStayWithTheirProxyAndOutOfTheLog) {
    const uint16_t squid = tunneltest::PeerPort("squid_basic");
    const uint16_t ntlm = tunneltest::PeerPort("ntlm_proxy");
    ASSERT_NE(0, squid);
    ASSERT_NE(0, ntlm);
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    const PortalTarget target = Gateway();

    NameProxyInIni(squid);
    {
        const LadderRun run =
            RequestAnswering(target, {{Answer::kCredentials, L"alice", L"Sq-Pass"}});
        ASSERT_TRUE(run.result.IsOk()) << run.result.Code();
        ASSERT_TRUE(run.seen[0].found);
    }
    wchar_t user[128] = {}, domain[128] = {};
    SecretWString password;
    std::wstring owner;
    uint32_t ownerPort = 0;
    ASSERT_TRUE(CBrowserProxySetting().GetProxyInfo(user, 128, &password, domain, 128, true, 3,
                                                    &owner, &ownerPort));
    ASSERT_STREQ(L"alice", user);
    ASSERT_EQ(squid, ownerPort);

    const std::streamoff ntlmLog = static_cast<std::streamoff>(
        testsupport::PeerFileSince("ntlm_proxy", "requests.log").size());
    NameProxyInIni(ntlm);
    {
        const LadderRun run = RequestAnswering(
            target, {{Answer::kCredentials, L"proxyuser", L"Pr0xy-Pass", L"TESTDOM"}});
        EXPECT_TRUE(run.result.IsOk()) << run.result.Code();
        EXPECT_TRUE(run.seen[0].found);
    }
    const std::string ntlmSaw = testsupport::PeerFileSince("ntlm_proxy", "requests.log", ntlmLog);
    EXPECT_NE(std::string::npos, ntlmSaw.find("NTLM AUTHENTICATE OK TESTDOM\\proxyuser"))
        << ntlmSaw;
    const std::string basic = make_base64_string2(std::string("alice:Sq-Pass"));
    for (const char* squidSecret : {"alice", "Sq-Pass", basic.c_str(), "Basic"}) {
        EXPECT_EQ(std::string::npos, ntlmSaw.find(squidSecret)) << squidSecret << "\n" << ntlmSaw;
    }

    // "TlRMTVNTUA" starts the Base64 form of every NTLM message.
    const std::string bytes = log.Bytes();
    ASSERT_NE(std::string::npos, log.Text().find(L"Proxy-Authorization: Basic *****"));
    for (const std::string& secret : {std::string("Sq-Pass"), std::string("Pr0xy-Pass"), basic,
                                      std::string("TlRMTVNTUA"), std::string("l4dder")}) {
        EXPECT_FALSE(BytesHold(bytes, secret)) << secret;
    }
}

TEST(TimedMessageBoxTest, ClosesItselfAndLeavesNoQuitMessage) {
    // Nobody answers: the box's own timer ends it.
    ShowTimedMessageBox(nullptr, L"closes by itself", L"timed box test", MB_ICONINFORMATION, 1,
                        false);
    EXPECT_EQ(nullptr, ::FindWindowW(L"#32770", L"timed box test"));
    MSG message;
    EXPECT_FALSE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

    // The asynchronous form returns at once; its box closes on its own thread.
    EXPECT_EQ(1, ShowTimedMessageBox(nullptr, L"async", L"timed box async test", MB_ICONINFORMATION,
                                     1, true));
    HWND box = WaitForDialog(L"timed box async test", 10000);
    ASSERT_NE(nullptr, box);
    WaitUntilGone(box);
    EXPECT_FALSE(::IsWindow(box));
}

}  // namespace
