#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "session/SessionProtocol.h"
#include "support/ScopedGuards.h"

using sessiontest::ScopedTestSeams;
using sessiontest::ScriptedPortal;

namespace {

// A page's target with its life-extension value.
SessionTarget PageTarget(uint32_t lifeExtensionByUser = 0) {
    SessionTarget target;
    target.portal.host = L"gw.example.test";
    target.portal.port = 443;
    target.portal.cookie = L"abc";
    target.refreshInterval = 1;
    target.lifeExtensionByUser = lifeExtensionByUser;
    return target;
}

struct SettingCase {
    const wchar_t* reply;
    const wchar_t* key;
    int32_t expected;
};

TEST(GetSettingByString, ReadsItemsAsTheGatewayWritesThem) {
    const SettingCase cases[] = {
        {L"{ret:1, idle_warning:300, life_warning:600, life_extension:3600}", L"idle_warning", 300},
        {L"{ret:1, idle_warning:300, life_warning:600, life_extension:3600}", L"life_warning", 600},
        {L"{ret:1, idle_warning:300, life_warning:600, life_extension:3600}", L"life_extension",
         3600},
        // Keys and the status item in any letter case; quotes around a key are harmless.
        {L"{RET:1,\"IDLE_LEFT\":42}", L"idle_left", 42},
        {L"{\"ret\":\"1\",\"idle_left\":42}", L"idle_left", 0},  // quoted status value is not 1
        // Blanks around items, keys and values.
        {L"   ret :  1  ,   idle_left  :   77   ", L"idle_left", 77},
        // A tab before the value is skipped by the number; one after it ends the number.
        {L"ret:1,idle_left:\t25", L"idle_left", 25},
        {L"ret:1,idle_left:25\t", L"idle_left", 25},
        // Braces are stripped at the value's ends, even several.
        {L"{{ret:1,life_left:{{{99}}}}}", L"life_left", 99},
        // The later of two items with the key wins.
        {L"ret:1,idle_left:5,idle_left:6", L"idle_left", 6},
        // Empty pieces are skipped.
        {L",,ret:1,,,idle_left:8,", L"idle_left", 8},
        // No ":" makes the whole item the value.
        {L"ret:1,idle_left", L"idle_left", 0},
        {L"ret:1,12idle_left", L"idle_left", 12},
        // Signs and trailing text are read the strtol way.
        {L"ret:1,idle_left:-30", L"idle_left", -30},
        {L"ret:1,idle_left:+30s", L"idle_left", 30},
        {L"ret:1,idle_left:\"25\"", L"idle_left", 0},
        {L"ret:1,idle_left:abc", L"idle_left", 0},
        {L"ret:1,idle_left:", L"idle_left", 0},
        // Only the first ":" separates.
        {L"ret:1,idle_left:7:8", L"idle_left", 7},
        // Out-of-range numbers saturate rather than wrap.
        {L"ret:1,idle_left:99999999999999999999", L"idle_left", 2147483647},
        // Non-ASCII text in a value ends the number.
        {L"ret:1,idle_left:12\x4e2d\x6587", L"idle_left", 12},
        // No such key, or nothing at all.
        {L"ret:1,life_left:5", L"idle_left", 0},
        {L"", L"idle_left", 0},
        {L"   ,  ,", L"idle_left", 0},
    };
    for (const SettingCase& c : cases) {
        EXPECT_EQ(c.expected, GetSettingByString(c.reply, c.key))
            << "reply [" << testing::PrintToString(std::wstring(c.reply)) << "] key "
            << testing::PrintToString(std::wstring(c.key));
    }
}

TEST(GetSettingByString, AStatusOtherThanOneStopsReading) {
    const SettingCase cases[] = {
        {L"{ret:0, idle_left:10, life_left:20}", L"idle_left", 0},
        {L"{ret:0, idle_left:10, life_left:20}", L"life_left", 0},
        // Keys read before the status item keep their value.
        {L"idle_left:10, ret:0, idle_left:20", L"idle_left", 10},
        // Any item containing "ret" is a status item: a key named "secret" ...
        {L"ret:1, secret:2, idle_left:10", L"idle_left", 0},
        // ... which is read as a value too when its status is 1.
        {L"ret:1, secret:1", L"secret", 1},
        {L"ret:01, idle_left:10", L"idle_left", 0},
        {L"ret, idle_left:10", L"idle_left", 0},
    };
    for (const SettingCase& c : cases) {
        EXPECT_EQ(c.expected, GetSettingByString(c.reply, c.key))
            << testing::PrintToString(std::wstring(c.reply));
    }
}

TEST(GetSettingByString, NullArgumentsGiveZero) {
    EXPECT_EQ(0, GetSettingByString(nullptr, L"idle_left"));
    EXPECT_EQ(0, GetSettingByString(L"ret:1,idle_left:5", nullptr));
}

TEST(GetSettingByString, LongHostileReplyDoesNotCrash) {
    std::wstring reply(200000, L'{');
    reply += L"ret:1,";
    reply += std::wstring(100000, L',');
    reply += L"idle_left:";
    reply += std::wstring(5000, L'9');
    reply += std::wstring(100000, L'}');
    EXPECT_EQ(2147483647, GetSettingByString(reply.c_str(), L"idle_left"));
    std::wstring noise;
    for (int i = 0; i < 5000; ++i) {
        noise += static_cast<wchar_t>((i * 7919) % 0xD7FF + 1);
    }
    EXPECT_EQ(0, GetSettingByString(noise.c_str(), L"life_left"));
    // The noise does not hide an item that follows it.
    EXPECT_EQ(42, GetSettingByString((noise + L",life_left:42").c_str(), L"life_left"));
}

TEST(GetCommonConfig, ReadsThresholdsAndTakesThePageAllowanceUpToOneDay) {
    struct Case {
        uint32_t byUser;
        uint32_t expectedEnlarge;
    };
    const Case cases[] = {{0, 3600}, {1, 1}, {86400, 86400}, {86401, 3600}, {0xFFFFFFFF, 3600}};
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        ScriptedPortal::Instance().Add(
            L"warning-time", L"{ret:1, idle_warning:300, life_warning:600, life_extension:3600}");
        uint32_t idle = 0, life = 0, enlarge = 0;
        ASSERT_EQ(1, GetCommonConfig(PageTarget(c.byUser), idle, life, enlarge)) << c.byUser;
        EXPECT_EQ(300u, idle);
        EXPECT_EQ(600u, life);
        EXPECT_EQ(c.expectedEnlarge, enlarge) << c.byUser;
        EXPECT_EQ(std::vector<std::wstring>{L"warning-time"},
                  ScriptedPortal::Instance().Operations());
    }
}

TEST(GetCommonConfig, NoReplyFailsAndLeavesTheOutputs) {
    ScopedTestSeams seams;
    uint32_t idle = 11, life = 22, enlarge = 33;
    EXPECT_EQ(0, GetCommonConfig(PageTarget(), idle, life, enlarge));
    EXPECT_EQ(11u, idle);
    EXPECT_EQ(22u, life);
    EXPECT_EQ(33u, enlarge);
}

TEST(GetLeftTimeValue, SucceedsOnlyWithBothValuesNonZero) {
    struct Case {
        const wchar_t* reply;
        int expected;
        uint32_t idle;
        uint32_t life;
    };
    const Case cases[] = {
        {L"{ret:1, idle_left:300, life_left:7000}", 1, 300, 7000},
        {L"{ret:0, idle_left:10, life_left:20}", 0, 0, 0},
        {L"{ret:1, idle_left:0, life_left:20}", 0, 0, 20},
        {L"{ret:1, idle_left:10}", 0, 10, 0},
        {L"garbage", 0, 0, 0},
        {L"", 0, 77, 77},  // no reply: outputs untouched
    };
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        ScriptedPortal::Instance().Add(L"get-timeleft", c.reply);
        uint32_t idle = 77, life = 77;
        EXPECT_EQ(c.expected, GetLeftTimeValue(PageTarget(), idle, life))
            << testing::PrintToString(std::wstring(c.reply));
        EXPECT_EQ(c.idle, idle);
        EXPECT_EQ(c.life, life);
    }
}

TEST(ResetSteps, SucceedOnAnyNonEmptyReply) {
    ScopedTestSeams seams;
    EXPECT_EQ(0, ResetIdleTimeout(PageTarget()));
    EXPECT_EQ(0, ResetLifeTimeout(PageTarget(), 3600));
    ScriptedPortal::Instance().Add(L"reset-idle", L"x");
    ScriptedPortal::Instance().Add(L"extend-life", L"{ret:0}");
    EXPECT_EQ(1, ResetIdleTimeout(PageTarget()));
    EXPECT_EQ(1, ResetLifeTimeout(PageTarget(), 3600));
}

TEST(ResetLifeTimeout, AsksForThePageValueOnlyWithinTheAllowance) {
    struct Case {
        uint32_t byUser;
        uint32_t allowance;
        const wchar_t* operation;
    };
    const Case cases[] = {
        {0, 3600, L"extend-life"},
        {0, 0, L"extend-life"},
        {1800, 3600, L"extend-life?exttime=1800"},
        {3600, 3600, L"extend-life?exttime=3600"},
        {3601, 3600, L"extend-life"},
        {86400, 86400, L"extend-life?exttime=86400"},
        {86401, 100000, L"extend-life?exttime=86401"},
    };
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        ResetLifeTimeout(PageTarget(c.byUser), c.allowance);
        EXPECT_EQ(std::vector<std::wstring>{c.operation}, ScriptedPortal::Instance().Operations())
            << c.byUser << " / " << c.allowance;
    }
}

TEST(ResetLifeTimeout, FollowsTheAllowanceThatGetCommonConfigChose) {
    // 86400 is taken as the allowance itself; 86401 is checked against the gateway's allowance.
    struct Case {
        uint32_t byUser;
        const wchar_t* operation;
    };
    const Case cases[] = {{86400, L"extend-life?exttime=86400"}, {86401, L"extend-life"}};
    for (const Case& c : cases) {
        ScopedTestSeams seams;
        const SessionTarget target = PageTarget(c.byUser);
        ScriptedPortal::Instance().Add(L"warning-time",
                                       L"ret:1,idle_warning:1,life_warning:1,life_extension:3600");
        uint32_t idle = 0, life = 0, enlarge = 0;
        ASSERT_EQ(1, GetCommonConfig(target, idle, life, enlarge));
        ResetLifeTimeout(target, enlarge);
        EXPECT_EQ(c.operation, ScriptedPortal::Instance().Operations().back());
    }
}

// Every step asks the gateway of the target it is given, with that target's cookie, whatever the
// session state names.
TEST(SessionSteps, SendToTheTargetTheyAreGiven) {
    ScopedTestSeams seams;
    g_strHost = L"other.example.test";
    g_uPort = 8443;
    g_strCookie = L"other";
    SessionTarget target = PageTarget(60);
    target.portal.host = L"127.0.0.3";
    target.portal.port = 4443;
    target.portal.cookie = L"mine";
    uint32_t a = 0, b = 0, c = 0;
    GetCommonConfig(target, a, b, c);
    GetLeftTimeValue(target, a, b);
    ResetIdleTimeout(target);
    ResetLifeTimeout(target, 3600);
    const std::vector<sessiontest::PortalCall> calls = ScriptedPortal::Instance().Calls();
    ASSERT_EQ(4u, calls.size());
    for (const sessiontest::PortalCall& call : calls) {
        EXPECT_EQ(L"127.0.0.3", call.target.host) << testing::PrintToString(call.operation);
        EXPECT_EQ(4443, call.target.port);
        EXPECT_EQ(L"mine", call.target.cookie);
    }
}

TEST(SessionRequestFunction, DefaultAnswersWithNoReply) {
    testsupport::ScopedSeam<SessionRequestFunction> request(&SetSessionRequestFunction, nullptr);
    EXPECT_EQ(std::wstring(), SendSessionRequest(PageTarget().portal, L"get-timeleft"));
    uint32_t idle = 5, life = 5;
    EXPECT_EQ(0, GetLeftTimeValue(PageTarget(), idle, life));
}

}  // namespace
