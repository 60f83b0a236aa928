// The session strings are rewritten by a second DetectSession while a monitor reads them.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/SessionState.h"

// The writer alternates a 300-character value with a 5-character one, so a read that copied in the
// middle of a change would match neither and count as torn.
TEST(SessionState, StringsReadWhileRewrittenAreWholeValues) {
    const std::wstring a(300, L'a');
    const std::wstring b(5, L'b');
    const std::wstring previous = g_strHost;
    g_strHost = a;
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            g_strHost = (i % 2) ? a : b;
        }
    });
    int torn = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::wstring seen = g_strHost;
        torn += (seen != a && seen != b) ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    // The writer's last iteration is i = 19999, which is odd, so its final store is a.
    EXPECT_EQ(static_cast<std::wstring>(g_strHost), a) << "the last write stands whole";
    g_strHost = previous;
}
