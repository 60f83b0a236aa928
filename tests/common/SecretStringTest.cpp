// The self-wiping secret string: its text behaves like a string, and what it held is zero once
// it is cleared, reassigned or cut.
#include <gtest/gtest.h>

#include <string>

#include "common/SecretString.h"

TEST(SecretString, TextOperations) {
    SecretString empty;
    EXPECT_STREQ("", empty.c_str());
    EXPECT_TRUE(empty.empty());

    SecretString pair("user");
    pair.Append(":", 1);
    pair.Append(SecretString(std::string(100, 'p').c_str()));  // grows past its first buffer
    EXPECT_EQ("user:" + std::string(100, 'p'), pair.c_str());
    EXPECT_EQ(105u, pair.size());

    SecretString copy(pair);
    pair.Truncate(4);
    EXPECT_STREQ("user", pair.c_str());
    EXPECT_EQ(105u, copy.size());  // a copy is its own secret

    SecretString moved(std::move(copy));
    EXPECT_EQ(105u, moved.size());
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from secret is empty and usable
    EXPECT_STREQ("", copy.c_str());

    SecretString withZero("ab\0cd", 5);
    withZero.Trim();
    EXPECT_STREQ("ab", withZero.c_str());
}

TEST(SecretString, ClearReassignAndCutWipeTheOldCharacters) {
    SecretWString secret(L"Pr0xy-Pass");
    const wchar_t* buffer = secret.c_str();
    secret.Assign(L"x");  // same buffer: the rest of the old text must be gone
    ASSERT_EQ(buffer, secret.c_str());
    EXPECT_EQ(std::wstring(10, L'\0'), std::wstring(buffer + 1, 10));

    secret.Assign(L"Pr0xy-Pass");
    secret.Truncate(3);
    EXPECT_EQ(std::wstring(8, L'\0'), std::wstring(buffer + 3, 8));

    secret.Clear();
    EXPECT_EQ(std::wstring(11, L'\0'), std::wstring(buffer, 11));
}

TEST(SecretString, ConversionsAndBase64StayInSecrets) {
    const SecretWString wide(L"p\u00e4ss:w\u00f6rt");
    const SecretString utf8 = SecretToMultiByte(wide, CP_UTF8);
    EXPECT_STREQ("p\xc3\xa4ss:w\xc3\xb6rt", utf8.c_str());
    EXPECT_TRUE(SecretToWide(utf8, CP_UTF8) == wide);
    EXPECT_STREQ("YWxpY2U6czNjcmV0", SecretBase64(SecretString("alice:s3cret")).c_str());
    EXPECT_STREQ("", SecretBase64(SecretString()).c_str());
    EXPECT_TRUE(SecretToMultiByte(SecretWString(), CP_UTF8).empty());
}
