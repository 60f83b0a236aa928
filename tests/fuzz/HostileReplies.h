// The replies of a hostile gateway: the gateway's own replies, mutated by the fuzz run's engine.
// Request n of a run with a given seed always gets the same reply, so a failing request is made
// again from its seed and number. Tests that drive the whole chain against the gateway simulator
// share them.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

struct HostileGatewayReply {
    std::string bytes;
    // Sent as TLS records on the socket below TLS (one request in eight) instead of an HTTP
    // reply inside TLS.
    bool belowTls = false;
};

// The reply to request n of the run with this seed.
HostileGatewayReply MakeHostileGatewayReply(uint64_t seed, uint64_t n);

// The run's seed (ORVEL_HOSTILE_SEED, 1 unless set) and number of requests
// (ORVEL_HOSTILE_REQUESTS, fallback unless set).
uint64_t HostileRunSeed();
uint64_t HostileRunRequests(uint64_t fallback);

}  // namespace fuzz
