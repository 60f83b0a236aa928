// Portal requests write records for other programs, whichever test makes them: in this process,
// in a monitor it starts or in a script host it runs. Every request through the tunnel writes
// which proxy it uses (HKCU "SOFTWARE\VPN\autoproxy"); the WinHTTP downloader writes the proxy
// configuration it used (HKLM "SOFTWARE\VPN\Install Manager" "ProxyConfig_*"). A program whose
// tests make portal requests links this file, and the records are put back as they were (or
// removed again) when the program's tests end, also when a failed assertion ended one early.
#include <gtest/gtest.h>

#include <memory>

#include "support/RegistryValues.h"

namespace {

class PortalRequestRecordsGuard : public ::testing::Environment {
public:
    void SetUp() override {
        proxyInUse_.reset(new testsupport::SavedRegistryValues(
            HKEY_CURRENT_USER, L"SOFTWARE\\VPN\\autoproxy", {L"enabled", L"host", L"port"}));
        proxyConfig_.reset(new testsupport::SavedRegistryValues(
            HKEY_LOCAL_MACHINE, L"SOFTWARE\\VPN\\Install Manager",
            {L"ProxyConfig_AccessType", L"ProxyConfig_Host", L"ProxyConfig_Bypass"}));
    }
    void TearDown() override {
        proxyConfig_.reset();
        proxyInUse_.reset();
    }

private:
    std::unique_ptr<testsupport::SavedRegistryValues> proxyInUse_;
    std::unique_ptr<testsupport::SavedRegistryValues> proxyConfig_;
};

::testing::Environment* const g_portalRequestRecordsGuard =
    ::testing::AddGlobalTestEnvironment(new PortalRequestRecordsGuard);

}  // namespace
