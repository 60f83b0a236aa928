/*
 * Tests ApplyRegistryScript, which parses a registry script and applies it under HKCU, with true
 * for registering, false for unregistering, and a map of %NAME% replacements;
 * ApplyRegistryResource is checked only for a missing resource. The fixture deletes the test
 * subtree both before and after every test, so each case starts with nothing under kBase and
 * leaves nothing behind. The cases cover quoting and replacement, ForceRemove, NoRemove and
 * Delete, a leading byte order mark, malformed scripts that must write nothing, and deep nesting.
 */
#include "control/Registrar.h"

#include <gtest/gtest.h>

#include "ControlTestSupport.h"

using controltest::KeyExists;
using controltest::ReadString;

namespace {

// Every script here writes below this key, which the fixture removes as a whole tree.
const wchar_t kBase[] = L"Software\\OrvelRegistrarTest";

class RegistrarTest : public ::testing::Test {
protected:
    // Deleting in SetUp as well clears anything left by an earlier run that stopped before
    // TearDown.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kBase); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kBase); }

    // The argument starts with a backslash, e.g. Path(L"\\Prog.1") gives
    // Software\OrvelRegistrarTest\Prog.1.
    static std::wstring Path(const wchar_t* sub) { return std::wstring(kBase) + sub; }
    // The result of RegGetValueW is not checked and value starts at 0.
    static DWORD ReadDword(const std::wstring& path, const wchar_t* name) {
        DWORD value = 0, bytes = sizeof(value);
        RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                     &bytes);
        return value;
    }
    // RegCreateKeyExW creates any missing parent keys along the path; a failing ASSERT here leaves
    // only this helper, not the calling test.
    static void CreateKey(const std::wstring& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

// NoRemove keeps Software and the base key on unregister, ForceRemove deletes a key's whole tree
// before writing it, '' inside quotes stands for one quote, %MODULE% takes a replacement, %% gives
// one percent sign, val names a value instead of a subkey, and s and d mark string and DWORD data.
const wchar_t kScript[] =
    L"HKCU\n"
    L"{\n"
    L"  NoRemove Software\n"
    L"  {\n"
    L"    NoRemove OrvelRegistrarTest\n"
    L"    {\n"
    L"      Prog.1 = s 'Some Class'\n"
    L"      {\n"
    L"        CLSID = s '{67312B80-99C5-420A-B621-50E727E0EB13}'\n"
    L"      }\n"
    L"      ForceRemove {67312B80-99C5-420A-B621-50E727E0EB13} = s 'It''s a class'\n"
    L"      {\n"
    L"        ForceRemove Programmable\n"
    L"        InprocServer32 = s '%MODULE%'\n"
    L"        {\n"
    L"          val ThreadingModel = s 'Apartment'\n"
    L"          val Count = d 0x10\n"
    L"        }\n"
    L"        'Quoted Name' = s '100%%'\n"
    L"      }\n"
    L"    }\n"
    L"  }\n"
    L"}\n";

TEST_F(RegistrarTest, RegistersKeysValuesAndReplacements) {
    // A path with a quote and a percent sign must land verbatim.
    const std::wstring module = L"C:\\odd 'dir' 50%\\x.dll";
    // The checks below expect the replacement text to land verbatim, so its quotes and percent
    // sign are not read as script syntax.
    ASSERT_EQ(ApplyRegistryScript(kScript, true, {{L"MODULE", module}}), S_OK);

    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, Path(L"\\Prog.1")), L"Some Class");
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, Path(L"\\Prog.1\\CLSID")),
              L"{67312B80-99C5-420A-B621-50E727E0EB13}");
    const std::wstring cls = Path(L"\\{67312B80-99C5-420A-B621-50E727E0EB13}");
    // The doubled quote in 'It''s a class' is read back as a single quote.
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, cls), L"It's a class");
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, cls + L"\\Programmable"));
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, cls + L"\\InprocServer32"), module);
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, cls + L"\\InprocServer32", L"ThreadingModel"),
              L"Apartment");
    // d 0x10 is read as hex, so the stored DWORD is 16.
    EXPECT_EQ(ReadDword(cls + L"\\InprocServer32", L"Count"), 16u);
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, cls + L"\\Quoted Name"), L"100%");
}

// The Stale subkey is not in the script, so only ForceRemove on the class key can remove it.
TEST_F(RegistrarTest, ForceRemoveReplacesTheWholeTreeOnRegistration) {
    const std::wstring stale = Path(L"\\{67312B80-99C5-420A-B621-50E727E0EB13}\\Stale");
    CreateKey(stale);
    ASSERT_EQ(ApplyRegistryScript(kScript, true, {{L"MODULE", L"m.dll"}}), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, stale));
}

// After unregistering, keys without NoRemove are gone unless they still hold subkeys the script
// does not list.
TEST_F(RegistrarTest, UnregisterRemovesWhatItAddedAndKeepsForeignKeys) {
    ASSERT_EQ(ApplyRegistryScript(kScript, true, {{L"MODULE", L"m.dll"}}), S_OK);
    // Someone else's subkey under a plain key keeps that key alive.
    CreateKey(Path(L"\\Prog.1\\Foreign"));

    ASSERT_EQ(ApplyRegistryScript(kScript, false, {{L"MODULE", L"m.dll"}}), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(L"\\{67312B80-99C5-420A-B621-50E727E0EB13}")));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(L"\\Prog.1\\CLSID")));
    // Prog.1 survives because Foreign is still under it, while its scripted CLSID subkey is
    // removed.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Path(L"\\Prog.1\\Foreign")));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kBase));  // NoRemove

    // Unregistering again finds nothing to remove and succeeds.
    EXPECT_EQ(ApplyRegistryScript(kScript, false, {{L"MODULE", L"m.dll"}}), S_OK);
}

// Delete removes Old together with its Child subkey, not just an empty key.
TEST_F(RegistrarTest, DeleteRemovesAKeyOnRegistration) {
    CreateKey(Path(L"\\Old\\Child"));
    const wchar_t script[] =
        L"HKCU { NoRemove Software { NoRemove OrvelRegistrarTest { Delete Old } } }";
    ASSERT_EQ(ApplyRegistryScript(script, true, {}), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Path(L"\\Old")));
}

// L"\xFEFF" is the byte order mark; parsing must start after it.
TEST_F(RegistrarTest, AByteOrderMarkBeforeTheScriptIsSkipped) {
    const std::wstring script =
        std::wstring(L"\xFEFF") + L"HKCU { NoRemove Software { OrvelRegistrarTest = s 'x' } }";
    ASSERT_EQ(ApplyRegistryScript(script, true, {}), S_OK);
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kBase), L"x");
}

TEST_F(RegistrarTest, AMissingScriptResourceFails) {
    // The test expects some failing HRESULT for resource id 9999 in the test executable's module.
    EXPECT_TRUE(FAILED(ApplyRegistryResource(GetModuleHandleW(nullptr), 9999, true, {})));
}

TEST_F(RegistrarTest, MalformedScriptsWriteNothing) {
    // Each script has one error of the kind noted beside it; the eighth gives a val its own block,
    // and the last is L"HKCU { = }".
    const wchar_t* bad[] = {
        L"HKCU { NoRemove Software { OrvelRegistrarTest = s 'x' }",         // unclosed block
        L"HKXX { }",                                                        // unknown root
        L"HKCU { NoRemove Software { OrvelRegistrarTest = q 'x' } }",       // unknown type
        L"HKCU { NoRemove Software { OrvelRegistrarTest = s 'x } }",        // unterminated quote
        L"HKCU { NoRemove Software { OrvelRegistrarTest = s '%NOPE%' } }",  // unknown replacement
        L"HKCU { NoRemove Software { OrvelRegistrarTest = d 12abc } }",     // bad number
        L"HKCU { NoRemove Software { val OrvelRegistrarTest } }",           // value without data
        L"HKCU { NoRemove Software { OrvelRegistrarTest = s 'x' { val v = s 'y' { } } } }",
        L"HKCU { NoRemove Software { OrvelRegistrarTest = s 'x' } } HKCU {",  // error after a good
                                                                              // root
        L"HKCU { = }",
    };
    // Each script must fail with ERROR_INVALID_DATA and leave kBase absent; the case with a valid
    // first root shows that an earlier valid root is not applied when a later part fails.
    for (const wchar_t* script : bad) {
        EXPECT_EQ(ApplyRegistryScript(script, true, {}), HRESULT_FROM_WIN32(ERROR_INVALID_DATA))
            << script;
        EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kBase)) << script;
    }
}

TEST_F(RegistrarTest, DeepNestingIsRejectedWithoutExhaustingTheStack) {
    // The script nests 5000 k blocks directly under HKCU; it must fail with ERROR_INVALID_DATA
    // instead of crashing, and no k key may be created at the HKCU root.
    std::wstring script = L"HKCU { ";
    for (int i = 0; i < 5000; ++i)
        script += L"k { ";
    for (int i = 0; i < 5000; ++i)
        script += L"} ";
    script += L"}";
    EXPECT_EQ(ApplyRegistryScript(script, true, {}), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"k"));
}

}  // namespace
