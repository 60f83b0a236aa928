// The ports of the native peers (the NTLM test proxy, squid with Basic) that the test run or the
// benchmark run starts through scripts/test-peer.sh: each writes its port to PEERS_DIR/<name>/port.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

#ifdef PEERS_DIR
// The port the named peer listens on; 0 when it did not start.
inline uint16_t PeerPort(const char* name) {
    std::string path = std::string("Z:") + PEERS_DIR + "/" + name + "/port";
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    std::ifstream file(path);
    unsigned port = 0;
    file >> port;
    return static_cast<uint16_t>(port);
}

// What the named peer wrote to its file (PEERS_DIR/<name>/<file>) from a byte offset on; empty
// when it cannot be read.
inline std::string PeerFileSince(const char* name, const char* fileName,
                                 std::streamoff offset = 0) {
    std::string path = std::string("Z:") + PEERS_DIR + "/" + name + "/" + fileName;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
#endif

}  // namespace testsupport
