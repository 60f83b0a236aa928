// The ports of the native peers (the NTLM test proxy, squid with Basic) that the test run or the
// benchmark run starts through scripts/test-peer.sh: each writes its port to PEERS_DIR/<name>/port.
#pragma once

#include <cstdint>
#include <fstream>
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
#endif

}  // namespace testsupport
