#include "common/RegistryWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/RegistryValues.h"

namespace {

using testsupport::SavedRegistryValues;

DWORD ReadDword(const std::wstring& path, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    return RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                        &size) == ERROR_SUCCESS
               ? value
               : 0;
}

// A key of its own below two levels that do not exist yet.
std::wstring PrivatePath() {
    return L"Software\\OrvelWatchTest" + std::to_wstring(GetCurrentProcessId()) + L"\\Inner";
}

// The value "v" of the private key, watched, with a count of its reads.
struct CountedValue {
    const std::wstring path = PrivatePath();
    WatchedRegistryValue<DWORD> watched{HKEY_CURRENT_USER, path.c_str()};
    int reads = 0;

    DWORD Get() {
        return watched.Get([this] {
            ++reads;
            return ReadDword(path, L"v");
        });
    }
};

// The value is read once while nothing changes, and the next read after any change to the key
// (made, written, emptied, removed) sees it.
TEST(WatchedRegistryValue, NextReadSeesEveryChangeOfTheKey) {
    CountedValue value;
    const std::wstring& path = value.path;
    EXPECT_EQ(0u, value.Get());
    EXPECT_EQ(0u, value.Get());
    EXPECT_EQ(1, value.reads) << "read again although nothing changed";
    {
        SavedRegistryValues saved(HKEY_CURRENT_USER, path.c_str(), {L"v"});
        ASSERT_NE(nullptr, saved.key());
        saved.SetDword(L"v", 7);
        EXPECT_EQ(7u, value.Get()) << "the key was made";
        saved.SetDword(L"v", 8);
        EXPECT_EQ(8u, value.Get()) << "the value was written";
        const int before = value.reads;
        EXPECT_EQ(8u, value.Get());
        EXPECT_EQ(before, value.reads);
        saved.DeleteAll();
        EXPECT_EQ(0u, value.Get()) << "the value was deleted";
        saved.SetDword(L"v", 9);
    }
    EXPECT_EQ(0u, value.Get()) << "the key was removed";
}

// A request's glance takes every value as it stood when the glance began: a change made before
// it is seen by the first read, one made after it only by the next read (the request's own
// write included) and by reads after the glance.
TEST(WatchedRegistryValue, AGlanceVouchesForTheFirstReadOnly) {
    CountedValue value;
    const std::wstring& path = value.path;
    SavedRegistryValues saved(HKEY_CURRENT_USER, path.c_str(), {L"v"});
    ASSERT_NE(nullptr, saved.key());
    saved.SetDword(L"v", 1);
    EXPECT_EQ(1u, value.Get());
    saved.SetDword(L"v", 2);
    {
        const RegistryGlance glance;
        EXPECT_EQ(2u, value.Get()) << "a change before the glance";
        saved.SetDword(L"v", 3);
        EXPECT_EQ(3u, value.Get()) << "the glance did not vouch for a changed value";
        {
            const RegistryGlance inner;
            saved.SetDword(L"v", 4);
            const int before = value.reads;
            EXPECT_EQ(3u, value.Get()) << "taken as it stood when the inner glance began";
            EXPECT_EQ(before, value.reads);
            EXPECT_EQ(4u, value.Get()) << "the next read looks again";
        }
        saved.SetDword(L"v", 5);
        EXPECT_EQ(5u, value.Get()) << "the outer glance again";
    }
    saved.SetDword(L"v", 6);
    EXPECT_EQ(6u, value.Get()) << "after the glance";
}

// The key removed together with its values in one go is seen too, which a notification on the
// key itself may never report.
TEST(WatchedRegistryValue, KeyRemovedWithItsValuesIsSeen) {
    const std::wstring path = PrivatePath();
    const std::wstring top = path.substr(0, path.find_last_of(L'\\'));
    struct RemoveTop {
        const std::wstring& top;
        ~RemoveTop() { RegDeleteTreeW(HKEY_CURRENT_USER, top.c_str()); }
    } removeTop{top};
    WatchedRegistryValue<DWORD> watched(HKEY_CURRENT_USER, path.c_str());
    auto read = [&] { return ReadDword(path, L"v"); };
    const DWORD five = 5;
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), L"v", REG_DWORD,
                                             &five, sizeof(five)));
    EXPECT_EQ(5u, watched.Get(read));
    EXPECT_EQ(5u, watched.Get(read));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, top.c_str()));
    EXPECT_EQ(0u, watched.Get(read)) << "the key went with its values";
}

// A value computed from several keys is read again after a change to any one of them, and only
// then.
TEST(WatchedRegistryValue, ChangeOfAnyOfItsKeysIsSeen) {
    const std::wstring path = PrivatePath();
    const std::wstring top = path.substr(0, path.find_last_of(L'\\'));
    const std::wstring keys[3] = {top + L"\\A", top + L"\\B", top + L"\\C"};
    struct RemoveTop {
        const std::wstring& top;
        ~RemoveTop() { RegDeleteTreeW(HKEY_CURRENT_USER, top.c_str()); }
    } removeTop{top};
    for (const std::wstring& key : keys) {
        HKEY made = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                                                 KEY_READ, nullptr, &made, nullptr));
        RegCloseKey(made);
    }
    WatchedRegistryValue<DWORD> watched(HKEY_CURRENT_USER,
                                        {keys[0].c_str(), keys[1].c_str(), keys[2].c_str()});
    int reads = 0;
    auto read = [&] {
        ++reads;
        return ReadDword(keys[0], L"v") + ReadDword(keys[1], L"v") + ReadDword(keys[2], L"v");
    };
    EXPECT_EQ(0u, watched.Get(read));
    for (DWORD i = 0; i < 3; ++i) {
        const DWORD value = 10u << i;
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, keys[i].c_str(), L"v",
                                                 REG_DWORD, &value, sizeof(value)));
        const int before = reads;
        EXPECT_EQ((20u << i) - 10u, watched.Get(read)) << "key " << i;
        EXPECT_EQ((20u << i) - 10u, watched.Get(read));
        EXPECT_EQ(before + 1, reads) << "key " << i;
    }
}

// Pages of one process read one value from several threads while it changes: the last change
// is seen by every thread once it is made.
TEST(WatchedRegistryValue, SeveralThreadsSeeTheLastChange) {
    const std::wstring path = PrivatePath();
    SavedRegistryValues saved(HKEY_CURRENT_USER, path.c_str(), {L"v"});
    ASSERT_NE(nullptr, saved.key());
    saved.SetDword(L"v", 1);
    WatchedRegistryValue<DWORD> watched(HKEY_CURRENT_USER, path.c_str());
    auto read = [&] { return ReadDword(path, L"v"); };
    std::atomic<bool> written{false};
    std::atomic<int> stale{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!written) {
                watched.Get(read);
            }
            for (int i = 0; i < 100; ++i) {
                stale += watched.Get(read) == 50 ? 0 : 1;
            }
        });
    }
    for (DWORD v = 2; v <= 50; ++v) {
        saved.SetDword(L"v", v);
    }
    written = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, stale);
}

}  // namespace
