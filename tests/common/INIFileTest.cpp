/*
 * Tests the INI reader and writer: the parse rules on raw text, typed and buffered reads, the
 * layout Save writes, refused control characters, lines kept from shared files, missing and
 * unwritable files, code pages, hostile input, the path length limit and use from several threads.
 * INIFile(L"") makes an object with no file, used here only in memory. Content() returns the
 * parsed sections, so a saved file can be reread and compared with the object that wrote it.
 */
#include "common/INIFile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Sections = INIFile::SectionMap;

// A fresh folder under the temporary folder, removed with its files afterwards.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1] = {};
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        // The process id and tick count keep the folder distinct between runs and between
        // processes running at the same time.
        dir_ = std::wstring(temp) + L"orvel_ini_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(GetTickCount());
        ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr));
    }
    // Files go before the folder because RemoveDirectoryW removes only an empty folder; only paths
    // handed out by PathOf or pushed onto created_ are deleted.
    void TearDown() override {
        for (const auto& file : created_) {
            DeleteFileW(file.c_str());
        }
        RemoveDirectoryW(dir_.c_str());
    }

    // Records the path before handing it out, so a test that stops halfway still leaves nothing
    // behind.
    std::wstring PathOf(const std::wstring& name) {
        created_.push_back(dir_ + L"\\" + name);
        return created_.back();
    }

    static void WriteBytes(const std::wstring& path, const std::string& bytes) {
        HANDLE file =
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(file);
    }

    static std::string ReadBytes(const std::wstring& path) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // Returns a marker rather than an empty string, so a missing file shows up in a failed
            // comparison instead of looking like an empty save.
            return "<missing>";
        }
        std::string bytes(GetFileSize(file, nullptr), '\0');
        DWORD got = 0;
        ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &got, nullptr);
        CloseHandle(file);
        bytes.resize(got);
        return bytes;
    }

    std::wstring dir_;
    std::vector<std::wstring> created_;
};

struct ParseCase {
    const char* name;
    std::wstring text;
    Sections expected;
};

// Each case pairs a text with the exact sections expected. A broken header such as "[B" is no
// header, so the keys after it stay in the previous section, and a line with no equals sign is
// dropped without taking the next line with it.
TEST(IniParse, FollowsTheFileRules) {
    const ParseCase cases[] = {
        {"blank after equals skipped", L"[A]\nx=1\ny= 2\n", {{L"A", {{L"x", L"1"}, {L"y", L"2"}}}}},
        {"blanks before equals belong to key", L"[A]\nk = v\n", {{L"A", {{L"k ", L"v"}}}}},
        {"trailing blanks belong to value", L"[A]\nk=v  \n", {{L"A", {{L"k", L"v  "}}}}},
        {"empty value not stored", L"[A]\nk=\nj=   \nm=1", {{L"A", {{L"m", L"1"}}}}},
        {"equals at end of text", L"[A]\nk=", {{L"A", {}}}},
        {"empty key not stored", L"[A]\n=v\n", {{L"A", {}}}},
        {"key before any section dropped", L"k=1\n[A]\nx=1\n", {{L"A", {{L"x", L"1"}}}}},
        {"empty section name dropped", L"[]\nx=1\n[B]\ny=2", {{L"B", {{L"y", L"2"}}}}},
        {"char after header is skipped", L"[A]kx=1\n", {{L"A", {{L"x", L"1"}}}}},
        {"second same section replaces", L"[A]\nx=1\n[A]\ny=2\n", {{L"A", {{L"y", L"2"}}}}},
        {"empty section kept", L"[A]\n[B]\nx=1\n", {{L"A", {}}, {L"B", {{L"x", L"1"}}}}},
        {"comment lines skipped",
         L";c\n[A]\nx=1\n; y=2\nz=3\n",
         {{L"A", {{L"x", L"1"}, {L"z", L"3"}}}}},
        {"semicolon inside value kept", L"[A]\nx=a;b\n", {{L"A", {{L"x", L"a;b"}}}}},
        {"section name verbatim", L"[ S p ]\nk=v", {{L" S p ", {{L"k", L"v"}}}}},
        {"line without equals ends at its line end",
         L"[A]\nab\ncd=1\nef\n[B]\ny=2\n",
         {{L"A", {{L"cd", L"1"}}}, {L"B", {{L"y", L"2"}}}}},
        {"later duplicate key wins", L"[A]\nx=1\nx=2\n", {{L"A", {{L"x", L"2"}}}}},
        {"names are case-sensitive",
         L"[A]\nProxy=1\nproxy=2\n",
         {{L"A", {{L"Proxy", L"1"}, {L"proxy", L"2"}}}}},
        {"tab is not a blank", L"[A]\nx=\tv\n", {{L"A", {{L"x", L"\tv"}}}}},
        {"CR LF and lone CR end lines",
         L"[A]\r\nx=1\r\ny=2\rz=3",
         {{L"A", {{L"x", L"1"}, {L"y", L"2"}, {L"z", L"3"}}}}},
        {"no line end after last value", L"[A]\nx=1", {{L"A", {{L"x", L"1"}}}}},
        {"header at end of text", L"[A]", {{L"A", {}}}},
        {"header without its bracket is no header",
         L"[A]\nx=1\n[B\ny=2\n",
         {{L"A", {{L"x", L"1"}, {L"y", L"2"}}}}},
        {"key without equals at end", L"[A]\nx=1\nkey", {{L"A", {{L"x", L"1"}}}}},
        {"empty text", L"", {}},
        {"only blanks and comments", L"  \n;[A]\n\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(INIFile::Parse(c.text), c.expected) << c.name;
    }
}

// GetInt reads the leading number of a value: "7x" gives 7 and "abc" gives 0, not the default; the
// default comes back only when the key or section is absent. Section names match case-sensitively,
// so "main" misses "Main".
TEST_F(IniFileTest, ReadsCrLfFileAndAnswersTypedReads) {
    const auto path = PathOf(L"read.ini");
    WriteBytes(path, "; header\r\n[Main]\r\nport= 443\r\nneg=-12\r\nword=abc\r\nlead=7x\r\n");
    INIFile ini(path);
    ASSERT_TRUE(ini.IsLoaded());
    EXPECT_EQ(ini.GetInt(L"Main", L"port", -1), 443);
    EXPECT_EQ(ini.GetInt(L"Main", L"neg", -1), -12);
    EXPECT_EQ(ini.GetInt(L"Main", L"word", -1), 0);
    EXPECT_EQ(ini.GetInt(L"Main", L"lead", -1), 7);
    EXPECT_EQ(ini.GetInt(L"Main", L"missing", -1), -1);
    EXPECT_EQ(ini.GetInt(L"Other", L"port", 5), 5);
    EXPECT_EQ(ini.GetInt(L"main", L"port", 5), 5);
}

// Values beyond the int range clamp to its ends instead of wrapping: "99999999999" gives
// 2147483647. A lone sign reads as 0, and leading blanks and a plus sign are accepted.
TEST(IniValues, IntegerTextEdges) {
    INIFile ini(L"");
    const struct {
        const wchar_t* text;
        int expected;
    } cases[] = {
        {L"  12", 12},
        {L"+3", 3},
        {L"-", 0},
        {L"2147483647", 2147483647},
        {L"-2147483648", -2147483647 - 1},
        {L"99999999999", 2147483647},
        {L"-99999999999", -2147483647 - 1},
    };
    for (const auto& c : cases) {
        ini.SetString(L"S", L"k", c.text);
        EXPECT_EQ(ini.GetInt(L"S", L"k", -5), c.expected) << c.text;
    }
    ini.SetInt(L"S", L"n", -2147483647 - 1);
    EXPECT_EQ(ini.GetInt(L"S", L"n", 0), -2147483647 - 1);
}

// GetString copies at most the count given and returns the value's full length. A shorter value is
// followed by zeros up to the count, while a value of exactly the count or longer fills the buffer
// with no terminator. A missing key copies the default under the same rule, and a null default
// counts as empty.
TEST(IniValues, GetStringCopyRuleStaysInsideBuffer) {
    INIFile ini(L"");
    ini.SetString(L"S", L"short", L"abc");
    ini.SetString(L"S", L"exact", L"abcdefgh");
    ini.SetString(L"S", L"long", L"abcdefghijklmnop");
    const struct {
        const wchar_t* key;
        const wchar_t* def;
        std::wstring expected;  // all 8 buffer characters
        size_t length;
    } cases[] = {
        {L"short", L"", std::wstring(L"abc\0\0\0\0\0", 8), 3},
        {L"exact", L"", L"abcdefgh", 8},
        {L"long", L"", L"abcdefgh", 16},
        {L"missing", L"dflt", std::wstring(L"dflt\0\0\0\0", 8), 4},
        {L"missing", L"0123456789", L"01234567", 10},
        {L"missing", nullptr, std::wstring(8, L'\0'), 0},
    };
    for (const auto& c : cases) {
        // Four extra characters preset to '#' must survive each call, which shows nothing is
        // written past the count of 8.
        wchar_t buffer[8 + 4];
        wmemset(buffer, L'#', 12);
        EXPECT_EQ(ini.GetString(L"S", c.key, buffer, 8, c.def), c.length) << c.key;
        EXPECT_EQ(std::wstring(buffer, 8), c.expected) << c.key;
        EXPECT_EQ(std::wstring(buffer + 8, 4), L"####") << "canary overwritten for " << c.key;
    }
    // A null or empty buffer is never touched but the length is still reported.
    EXPECT_EQ(ini.GetString(L"S", L"long", nullptr, 8, L""), 16u);
    wchar_t one = L'#';
    EXPECT_EQ(ini.GetString(L"S", L"long", &one, 0, L""), 16u);
    EXPECT_EQ(one, L'#');
}

// Save writes sections in order, and the keys of each section in order with uppercase first ("B"
// before "a"), every line ending in CR LF. A comment line stays in its section after the keys, and
// an empty section is still written as its header.
TEST_F(IniFileTest, SaveWritesSortedSectionsWithCrLf) {
    const auto path = PathOf(L"save.ini");
    WriteBytes(path, "[Z]\n[A]\nb=2\na=1\nB=3\n; kept\n");
    INIFile ini(path);
    ASSERT_TRUE(ini.IsLoaded());
    ini.SetInt(L"M", L"n", 5);
    ini.SetString(L"A", L"b", L"two words ");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(path),
              "[A]\r\nB=3\r\na=1\r\nb=two words \r\n; kept\r\n[M]\r\nn=5\r\n[Z]\r\n");

    // Reading the written file back gives the same content.
    INIFile again(path);
    ASSERT_TRUE(again.IsLoaded());
    EXPECT_EQ(again.Content(), ini.Content());
}

// A line break in a value, key or section would write lines of its own (a key injected into a
// stored file): such a write is refused and the stored value stays.
TEST_F(IniFileTest, ControlCharactersAreNotStored) {
    const auto path = PathOf(L"inject.ini");
    WriteBytes(path, "[A]\nhost=proxy\n");
    INIFile ini(path);
    ASSERT_TRUE(ini.IsLoaded());
    // Four writes, each with a control character in a value, key or section name. A tab is refused
    // too, although a tab read from a file is kept (see the parse cases).
    ini.SetString(L"A", L"host", L"evil\r\nPassWord=x");
    ini.SetString(L"A", L"k\ney", L"v");
    ini.SetString(L"A\r\n[B]", L"k", L"v");
    ini.SetString(L"A", L"tab", L"a\tb");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(path), "[A]\r\nhost=proxy\r\n");
}

// A file other programs share: what this parser does not understand is neither read as a key
// nor lost, and no section or key after it is swallowed.
TEST_F(IniFileTest, SaveKeepsLinesItDoesNotUnderstand) {
    const auto path = PathOf(L"shared.ini");
    WriteBytes(path,
               "; written by another program\n"
               "version 3\n"
               "[OutSide_Proxy]\n"
               "  flag without value\n"
               "Proxy_SSL_Host=p.corp\n"
               "[Other\n"
               "empty=\n"
               "[Theirs]\n"
               "their key=1\n");
    INIFile ini(path);
    ASSERT_TRUE(ini.IsLoaded());
    // Only well-formed keys are read; the unknown lines, the header missing its bracket and the
    // empty value give no keys.
    EXPECT_EQ(ini.Content(), (Sections{{L"OutSide_Proxy", {{L"Proxy_SSL_Host", L"p.corp"}}},
                                       {L"Theirs", {{L"their key", L"1"}}}}));
    ini.SetString(L"OutSide_Proxy", L"Proxy_SSL_Port", L"8080");
    ASSERT_TRUE(ini.Save());
    // Known keys are written first in their section, the new one after the old; the lines the
    // parser does not understand follow in their own order, and lines before the first header stay
    // at the top.
    EXPECT_EQ(ReadBytes(path),
              "; written by another program\r\n"
              "version 3\r\n"
              "[OutSide_Proxy]\r\n"
              "Proxy_SSL_Host=p.corp\r\n"
              "Proxy_SSL_Port=8080\r\n"
              "  flag without value\r\n"
              "[Other\r\n"
              "empty=\r\n"
              "[Theirs]\r\n"
              "their key=1\r\n");
    INIFile again(path);
    EXPECT_EQ(again.Content(), ini.Content());
}

// A missing file leaves the object unloaded and empty but still writable, and Save creates the
// file.
TEST_F(IniFileTest, MissingFileIsUsableAndSaveCreatesIt) {
    const auto path = PathOf(L"new.ini");
    INIFile ini(path);
    EXPECT_FALSE(ini.IsLoaded());
    EXPECT_TRUE(ini.Content().empty());
    ini.SetString(L"S", L"k", L"v");
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(ReadBytes(path), "[S]\r\nk=v\r\n");
}

// Save fails in a folder that does not exist and leaves its error code for GetLastError; the
// content in memory is kept.
TEST_F(IniFileTest, SaveFailureKeepsContent) {
    INIFile ini(dir_ + L"\\no such folder\\x.ini");
    ini.SetString(L"S", L"k", L"v");
    EXPECT_FALSE(ini.Save());
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(ini.Content(), (Sections{{L"S", {{L"k", L"v"}}}}));
}

TEST_F(IniFileTest, ReadsCodePage936AndWritesSystemCodePage) {
    const auto path = PathOf(L"cp.ini");
    // "\u4E2D\u6587" (two CJK ideographs) in code page 936.
    WriteBytes(path, "[S]\nname=\xD6\xD0\xCE\xC4\n");
    INIFile ini(path);
    ASSERT_TRUE(ini.IsLoaded());
    wchar_t buffer[16] = {};
    ini.GetString(L"S", L"name", buffer, 16, L"");
    EXPECT_STREQ(buffer, L"\u4E2D\u6587");

    ini.SetString(L"S", L"name", L"caf\u00E9");
    ASSERT_TRUE(ini.Save());
    char expected[16] = {};
    // The expected bytes come from the system code page itself, so the check holds on any system
    // where these four characters make four bytes.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, L"caf\u00E9", 4, expected, 16, nullptr, nullptr), 4);
    EXPECT_EQ(ReadBytes(path), "[S]\r\nname=" + std::string(expected, 4) + "\r\n");
}

TEST_F(IniFileTest, HostileFilesLoadWithoutCrashing) {
    std::mt19937 random(12345);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    const std::string megabyte(1024 * 1024, 'x');
    const struct {
        const wchar_t* name;
        std::string bytes;
    } files[] = {
        {L"noise.ini", noise},
        {L"lead-bytes.ini", "[S]\nk=\x81\x82\xFF\x80\nj=ok\n\x81"},
        {L"long-value.ini", "[S]\nk=" + megabyte + "\nj=ok\n"},
        {L"long-key.ini", "[S]\n" + megabyte},
        {L"long-header.ini", "[" + megabyte},
    };
    for (const auto& f : files) {
        const auto path = PathOf(f.name);
        WriteBytes(path, f.bytes);
        INIFile ini(path);
        EXPECT_TRUE(ini.IsLoaded()) << f.name;
        wchar_t buffer[260];
        // Whatever a file holds, the length reported for k never exceeds the megabyte of the
        // largest value.
        EXPECT_LE(ini.GetString(L"S", L"k", buffer, 260, L""), 1024u * 1024u) << f.name;
    }

    INIFile lead(PathOf(L"lead-bytes.ini"));
    EXPECT_EQ(lead.GetInt(L"S", L"missing", 1), 1);
    wchar_t buffer[8] = {};
    EXPECT_EQ(lead.GetString(L"S", L"j", buffer, 8, L""), 2u);
    EXPECT_STREQ(buffer, L"ok");

    INIFile big(PathOf(L"long-value.ini"));
    wchar_t value[260];
    // The full megabyte length is reported while only 260 characters are copied, and the last
    // copied one is data, not a terminator.
    EXPECT_EQ(big.GetString(L"S", L"k", value, 260, L""), megabyte.size());
    EXPECT_EQ(value[259], L'x');
    EXPECT_EQ(big.GetString(L"S", L"j", value, 260, L""), 2u);
}

TEST_F(IniFileTest, PathLengthLimit) {
    // 259 characters is the longest accepted path.
    std::wstring longest = dir_ + L"\\";
    // Pads with 'p' so that folder, backslash, padding and ".ini" come to exactly 259; with 40
    // characters of folder and backslash, that is 215 padding characters.
    longest += std::wstring(259 - longest.size() - 4, L'p') + L".ini";
    ASSERT_EQ(longest.size(), 259u);
    created_.push_back(longest);
    {
        INIFile ini(longest);
        ini.SetInt(L"S", L"k", 1);
        ASSERT_TRUE(ini.Save());
    }
    EXPECT_TRUE(INIFile(longest).IsLoaded());

    // One more character leaves the object empty, unloaded and unable to save.
    const std::wstring tooLong = longest + L"x";
    // A file at the first 259 characters must not be picked up by truncation.
    WriteBytes(tooLong.substr(0, 259), "[S]\nk=1\n");
    INIFile ini(tooLong);
    EXPECT_FALSE(ini.IsLoaded());
    EXPECT_TRUE(ini.Content().empty());
    ini.SetInt(L"S", L"k", 2);
    EXPECT_FALSE(ini.Save());
}

TEST(IniConcurrency, SharedObjectAcrossThreads) {
    INIFile ini(L"");
    std::vector<std::thread> threads;
    // Four threads each write 500 keys into a section of their own while also reading T0, and all
    // 2000 writes must be in the final content.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ini, t] {
            const std::wstring section = L"T" + std::to_wstring(t);
            for (int i = 0; i < 500; ++i) {
                ini.SetInt(section.c_str(), std::to_wstring(i).c_str(), i);
                ini.GetInt(L"T0", L"0", 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto content = ini.Content();
    ASSERT_EQ(content.size(), 4u);
    for (const auto& section : content) {
        EXPECT_EQ(section.second.size(), 500u) << section.first.c_str();
    }
}

}  // namespace
