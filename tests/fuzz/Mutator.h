// The mutation engine of the fuzz run: deterministic from a seed and a case number, so that any
// case can be made again alone. Each case starts from one corpus entry and applies a few
// mutations: bit flips, byte sets, inserts, deletes, repeats, splices with another entry,
// protocol tokens from a dictionary and long runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// splitmix64: small, fast and the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    // A number in [0, bound); 0 when bound is 0.
    size_t Below(size_t bound) { return bound ? static_cast<size_t>(Next() % bound) : 0; }
    bool OneIn(size_t n) { return Below(n) == 0; }

private:
    uint64_t state_;
};

// The seed of one case: the same seed and case number always give the same value.
uint64_t CaseSeed(uint64_t seed, uint64_t caseNumber, const std::string& target);

// The tokens of the protocols the parsers read.
const std::vector<std::string>& ProtocolTokens();

class Mutator {
public:
    Mutator(std::vector<std::string> corpus, size_t maxSize);
    // The input of one case.
    std::string Make(Rng& rng) const;

private:
    void MutateOnce(Rng& rng, std::string& data) const;

    std::vector<std::string> corpus_;
    size_t maxSize_;
};

}  // namespace fuzz
