// The monitor's and the dialog's log records: texts, levels and source file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionTestSupport.h"
#include "common/Loglib.h"
#include "session/SessionMonitor.h"
#include "session/CProxyAuthenDialog.h"
#include "support/LogCapture.h"
#include "support/ScopedGuards.h"

using sessiontest::ScopedTestSeams;
using sessiontest::ScriptedPortal;

namespace {

// The monitor logs this value as the No answer ("user clicked no button:2").
INT_PTR AnswerNo() {
    return 2;
}

// The thresholds are 300 idle and 600 life, and the poll reports 100 idle left, which is at or
// below 300. The idle dialog opens and is answered No. No second poll reply is scripted, so the
// next poll fails and the monitor logs that it exits.
TEST(SessionLog, MonitorAndDialogWriteTheirRecords) {
    testsupport::LogCapture log;
    ASSERT_TRUE(log.ok());
    {
        ScopedTestSeams seams;
        {
            testsupport::ScopedSeam<WarningDialogFunction> dialog(&SetWarningDialogFunction,
                                                                  &AnswerNo);
            ScriptedPortal::Instance().Add(L"warning-time",
                                           L"ret:1,idle_warning:300,life_warning:600");
            ScriptedPortal::Instance().Add(L"get-timeleft", L"ret:1,idle_left:100,life_left:5000");
            RunSessionExtension(nullptr);
        }

        // A dialog opened while a stop is pending closes at its first tick.
        g_bExitThread = 1;
        // With g_uLifeTime 5 and no idle time, OnTimer logs a time left of 5.
        g_uLifeTime = 5;
        CProxyAuthenDialog dialog;
        // The stop flag set above makes the dialog close at its first tick with result 2.
        EXPECT_EQ(2, dialog.Show());
    }

    const wchar_t monitor[] = L"CRozerirOzuzadHelper.cpp";
    const wchar_t dialog[] = L"OrvelInstallProxyAuth.cpp";
    struct Record {
        const wchar_t* level;
        const wchar_t* file;
        const wchar_t* message;
    };
    // Each record is matched on level, source file name and exact text, including the trailing
    // CRLF.
    const Record records[] = {
        {L"INFO", monitor,
         L"GetCommonConfig success, g_uIdleWarningValue:300,g_uLifeWarningValue:600,"
         L"g_uLifeEnlargeValue:0\r\n"},
        {L"INFO", monitor,
         L"RunSessionExtension: IdleLeft:100 vs IdleWarning:300, LifeLeft:5000 vs "
         L"LifeWarning:600.\r\n"},
        {L"INFO", monitor, L"RunSessionExtension: i will popup idle dialog\r\n"},
        {L"INFO", monitor, L"RunSessionExtension: popup idle dialog, user clicked no button:2\r\n"},
        {L"INFO", monitor, L"RunSessionExtension: GetLeftTimeValue failed, exit thread\r\n"},
        {L"INFO", L"SessionProtocol.cpp", L"GetLeftTimeValue: idle_left:100, life_left:5000\r\n"},
        {L"INFO", dialog, L"OnTimer: start, g_uLifeTime is 5, g_uIdleTime:0, g_uTimeLeft:5\r\n"},
        {L"INFO", dialog, L"OnTimer: g_bExitThread is TRUE, exit time and dialog.\r\n"},
    };
    for (const Record& r : records) {
        EXPECT_TRUE(log.Has(r.level, r.file, r.message))
            << testing::PrintToString(std::wstring(r.message));
    }
}

}  // namespace
