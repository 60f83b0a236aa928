/*
 * Implements the seeded generator, the derivation of per-case seeds and the mutation engine.
 * CaseSeed folds a run seed, a case number and a target name into one value. An Rng built from
 * that value drives Make, which copies one corpus entry and applies MutateOnce a few times,
 * drawing from the shared token dictionary. Nothing depends on time or addresses, so a case can be
 * made again from those three values.
 */
#include "fuzz/Mutator.h"

#include <algorithm>

namespace fuzz {

// Each call advances the state by a fixed step and mixes the result. The output depends only on
// the seed and on how many values were taken before.
uint64_t Rng::Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t CaseSeed(uint64_t seed, uint64_t caseNumber, const std::string& target) {
    // FNV-1a of the target's name keeps targets apart under one seed.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : target) {
        hash = (hash ^ c) * 0x100000001b3ULL;
    }
    // The name's hash is folded into the run seed, and one draw is taken. The case number is then
    // added and mixed by a second generator, so each (seed, target, case) triple has its own
    // stream.
    Rng rng(seed ^ hash);
    Rng mixed(rng.Next() + caseNumber * 0x9e3779b97f4a7c15ULL);
    return mixed.Next();
}

const std::vector<std::string>& ProtocolTokens() {
    // The tokens are inserted or overlaid by MutateOnce. std::string(1, '\0') gives a one-byte NUL
    // token, which a plain "\0" literal would turn into an empty string.
    static const std::vector<std::string> tokens = {
        "\r\n",
        "\r\n\r\n",
        "\n",
        "Content-Length:",
        "Content-Length: ",
        "content-length:",
        "Transfer-Encoding: chunked",
        "transfer-encoding:chunked",
        "Set-Cookie: TQsession=",
        "TQsession=",
        "Location: ",
        "location:",
        "Proxy-Authenticate: NTLM ",
        "Proxy-Authenticate: Basic realm=\"x\"",
        "Basic realm=",
        "Cookie: ",
        "Authorization: ",
        "HTTP/1.1 200 OK",
        "HTTP/1.1 302 Found",
        "HTTP/1.0 407 Proxy Authentication Required",
        "HTTP/",
        "TlRMTVNTUAACAAAA",
        "QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
        "==",
        "PROXY ",
        "SOCKS ",
        "DIRECT",
        "<local>",
        "[",
        "]",
        ";",
        "=",
        ":",
        "::",
        ".",
        "*",
        "@",
        ",",
        "{",
        "}",
        "'",
        "%",
        "%MODULE%",
        "VPNCookie=",
        "PortalLanguage=",
        "BrowserType=",
        "ret:1",
        "idle_left:",
        "0",
        "65535",
        "65536",
        "4294967296",
        "-1",
        "ffffffff",
        "18446744073709551616",
        "https://",
        "http://",
        "//",
        "\x16\x03\x01",
        "\x17\x03\x03\x00\x00",
        "\x15\x03\x01\x00\x02\x02\x28",
        std::string(1, '\0'),
        "\xff\xfe",
        "\xef\xbb\xbf",
        "\xc4\xe3\xba\xc3",
    };
    return tokens;
}

// An empty corpus gets one empty entry, so the Below(corpus_.size()) calls in Make and MutateOnce
// always pick an element.
Mutator::Mutator(std::vector<std::string> corpus, size_t maxSize)
    : corpus_(std::move(corpus)), maxSize_(maxSize) {
    if (corpus_.empty()) {
        corpus_.emplace_back();
    }
}

std::string Mutator::Make(Rng& rng) const {
    // The entry is copied, so mutations never change the corpus.
    std::string data = corpus_[rng.Below(corpus_.size())];
    // One case in sixteen is a corpus entry unchanged.
    if (rng.OneIn(16)) {
        return data;
    }
    // Usually 1 to 6 mutations, and 1 to 24 in one case of four. For example, Below(6) returning 2
    // gives 3 mutations.
    const size_t count = 1 + rng.Below(rng.OneIn(4) ? 24 : 6);
    for (size_t i = 0; i < count; ++i) {
        MutateOnce(rng, data);
    }
    // The cut comes after all mutations, so data may briefly be much longer than maxSize_; a
    // single long run can add up to 70000 bytes.
    if (data.size() > maxSize_) {
        data.resize(maxSize_);
    }
    return data;
}

void Mutator::MutateOnce(Rng& rng, std::string& data) const {
    const auto& tokens = ProtocolTokens();
    // at ranges over 0 to size inclusive, so inserts can append. The cases that change one byte
    // use at % size to stay inside the string.
    const size_t at = rng.Below(data.size() + 1);
    switch (rng.Below(10)) {
        case 0:  // flip one bit
            if (!data.empty()) {
                data[at % data.size()] ^= static_cast<char>(1u << rng.Below(8));
            }
            break;
        case 1:  // set a byte, often to an interesting one
            if (!data.empty()) {
                static const char interesting[] = {'\0',   '\r',   '\n', ' ', '\t', '\x7f',
                                                   '\x80', '\xff', ':',  ';', '=',  '['};
                data[at % data.size()] = rng.OneIn(2) ? interesting[rng.Below(sizeof(interesting))]
                                                      : static_cast<char>(rng.Next());
            }
            break;
        case 2: {  // insert random bytes
            std::string bytes(1 + rng.Below(8), '\0');
            for (char& c : bytes) {
                c = static_cast<char>(rng.Next());
            }
            data.insert(at, bytes);
            break;
        }
        case 3:  // delete a range
            if (!data.empty()) {
                // erase clamps a count that runs past the end, so a deletion near the end removes
                // only what is there.
                data.erase(at % data.size(), 1 + rng.Below(std::min<size_t>(data.size(), 32)));
            }
            break;
        case 4:  // repeat a range
            if (!data.empty()) {
                const size_t start = at % data.size();
                // The length never passes the end: with size 10 and start 8 it is 1 or 2.
                const size_t length = 1 + rng.Below(std::min<size_t>(data.size() - start, 64));
                const std::string piece = data.substr(start, length);
                const size_t times = 1 + rng.Below(rng.OneIn(8) ? 2000 : 16);
                std::string repeated;
                // Repetition stops once maxSize_ is reached, so one repeat adds at most about
                // maxSize_ plus one piece.
                for (size_t i = 0; i < times && repeated.size() < maxSize_; ++i) {
                    repeated += piece;
                }
                data.insert(start, repeated);
            }
            break;
        case 5: {  // splice with another corpus entry
            const std::string& other = corpus_[rng.Below(corpus_.size())];
            const size_t from = rng.Below(other.size() + 1);
            // Keeps data up to at and replaces the rest with other's tail from position from. With
            // at at the end, this appends.
            data = data.substr(0, at) + other.substr(from);
            break;
        }
        case 6:
        case 7:  // insert a protocol token
            data.insert(at, tokens[rng.Below(tokens.size())]);
            break;
        case 8: {  // overwrite with a protocol token
            const std::string& token = tokens[rng.Below(tokens.size())];
            // Overwrites at most up to the end of data. A token longer than the remainder makes
            // the string longer.
            data.replace(at, std::min(token.size(), data.size() - at), token);
            break;
        }
        default: {  // a long run of one character
            static const char runs[] = {'A', '9', ' ', ';', '.', '*', '=', '[', ':', '\n', '\0'};
            // Usually up to 600 characters, and up to 70000 in one case of four.
            const size_t length = 1 + rng.Below(rng.OneIn(4) ? 70000 : 600);
            data.insert(at, std::string(length, runs[rng.Below(sizeof(runs))]));
            break;
        }
    }
}

}  // namespace fuzz
