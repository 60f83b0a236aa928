/*
 * Builds the replies a hostile gateway sends by mutating two small corpora with the fuzz engine.
 * One corpus holds HTTP replies shaped like the gateway's; the other holds raw record bytes meant
 * for the socket below TLS. Each reply depends only on the run's seed and the request number,
 * through CaseSeed. The run's seed and request count come from environment variables.
 */
#include "fuzz/HostileReplies.h"

#include <cstdlib>
#include <vector>

#include "fuzz/Mutator.h"

namespace fuzz {
namespace {

// An unset or empty variable gives the fallback. Text that is not a number gives 0 through
// strtoull.
uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

// The head and body are joined by the blank line that ends an HTTP head.
std::string Reply(const std::string& head, const std::string& body) {
    return head + "\r\n\r\n" + body;
}

// The replies the gateway gives, as the mutations' starting points.
std::vector<std::string> ReplyCorpus() {
    // The Content-Length headers are computed from this body, so the seeds are consistent before
    // mutation.
    const std::string body = "{ret:1, idle_left:600, life_left:3600}";
    const std::string length = "Content-Length: " + std::to_string(body.size());
    return {
        Reply("HTTP/1.1 200 OK\r\n" + length, body),
        Reply("HTTP/1.1 200 OK\r\ncontent-length:" + std::to_string(body.size()), body),
        Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked",
              "7\r\n{ret:1,\r\n1f\r\n idle_left:600, life_left:3600}\r\n0\r\n\r\n"),
        Reply("HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/sessionext/get-timeleft\r\n"
              "Set-Cookie: TQsession=n3w; path=/\r\nContent-Length: 0",
              ""),
        Reply("HTTP/1.1 301 Moved\r\nLocation: https://localhost/prx/000/http/localhost/x", ""),
        Reply("HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/steal", ""),
        Reply("HTTP/1.1 200 OK\r\nConnection: close", body),
        Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 9", "not found"),
    };
}

// TLS records in clear, sent below TLS instead of the encrypted reply.
std::vector<std::string> RecordCorpus() {
    return {
        std::string("\x15\x03\x03\x00\x02\x02\x28", 7),
        std::string("\x15\x03\x03\x00\x02\x01\x00", 7),
        std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a'),
        std::string("\x16\x03\x03\x00\x04\x00\x00\x00\x00", 9),
        std::string("\x17\x03\x03\xff\xff", 5) + std::string(100, '\x01'),
        std::string("\x17\x03\x03\x00\x00", 5),
    };
}

}  // namespace

HostileGatewayReply MakeHostileGatewayReply(uint64_t seed, uint64_t n) {
    // Built once, on the first call; C++11 makes the initialization of these function-local
    // statics thread-safe.
    static const Mutator replies(ReplyCorpus(), 64 * 1024);
    static const Mutator records(RecordCorpus(), 16 * 1024);
    // The tag "hostile_gateway" keeps these draws apart from the fuzz targets' draws under the
    // same seed.
    Rng rng(CaseSeed(seed, n, "hostile_gateway"));
    HostileGatewayReply reply;
    // The first draw picks the kind, about one request in eight going below TLS. The same Rng then
    // makes the bytes, so both are fixed by seed and n.
    reply.belowTls = rng.OneIn(8);
    reply.bytes = (reply.belowTls ? records : replies).Make(rng);
    return reply;
}

uint64_t HostileRunSeed() {
    return FromEnvironment("ORVEL_HOSTILE_SEED", 1);
}

uint64_t HostileRunRequests(uint64_t fallback) {
    return FromEnvironment("ORVEL_HOSTILE_REQUESTS", fallback);
}

}  // namespace fuzz
