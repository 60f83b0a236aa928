// Every portal request writes the record that tells other programs which proxy the tunnel uses
// (HKCU "SOFTWARE\VPN\autoproxy"), whichever test makes it: in this process, in a monitor it
// starts or in a script host it runs. A program whose tests make portal requests links this
// file, and the record is put back as it was (or removed again) when the program's tests end,
// also when a failed assertion ended one early.
#include <gtest/gtest.h>

#include <memory>

#include "support/RegistryValues.h"

namespace {

class ProxyInUseRecordGuard : public ::testing::Environment {
public:
    void SetUp() override {
        saved_.reset(new testsupport::SavedRegistryValues(
            HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy", {L"enabled", L"host", L"port"}));
    }
    void TearDown() override { saved_.reset(); }

private:
    std::unique_ptr<testsupport::SavedRegistryValues> saved_;
};

::testing::Environment* const g_proxyInUseRecordGuard =
    ::testing::AddGlobalTestEnvironment(new ProxyInUseRecordGuard);

}  // namespace
