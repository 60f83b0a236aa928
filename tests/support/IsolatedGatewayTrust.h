// Included by every test program that talks TLS to the gateway simulator: each test starts
// with no remembered gateway certificate and no trust policy, and leaves them as it found them.
// A certificate one test remembered for a port must not decide a later test that gets the same
// port with another certificate.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/GatewayTrustStore.h"

namespace testsupport {

class GatewayTrustListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        store_.reset(new ScopedGatewayTrustStore());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { store_.reset(); }

private:
    std::unique_ptr<ScopedGatewayTrustStore> store_;
};

inline bool IsolateGatewayTrust() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new GatewayTrustListener());
    return true;
}

// Registered once per test program, before main runs.
inline const bool kGatewayTrustIsolated = IsolateGatewayTrust();

}  // namespace testsupport
