// The Negotiate proxy's Kerberos realm as the tests see it (tools/kerberos/squid_negotiate.sh,
// started by the test run): the test user, the proxy's name its service principal carries, and
// the user's ticket cache, which a test can take away for a while.
#pragma once

#include <windows.h>

#include <string>

namespace testsupport {

constexpr char kKerberosPeer[] = "squid_negotiate";
constexpr char kKerberosProxyName[] = "localhost";  // the service principal is HTTP/localhost
constexpr char kKerberosRealm[] = "ORVEL.TEST";
constexpr char kKerberosUser[] = "kerbuser";
constexpr char kKerberosPassword[] = "Kerb-Pass";

#ifdef PEERS_DIR
// The Windows path of a file in the realm's folder.
inline std::string KerberosFile(const char* name) {
    std::string path = std::string("Z:") + PEERS_DIR + "/" + kKerberosPeer + "/run/" + name;
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

// While it lives the test user has no ticket: the cache is moved aside and put back when the
// scope ends, also when an assertion ends the test early.
class NoKerberosTicket {
public:
    NoKerberosTicket()
        : cache_(KerberosFile("ccache")),
          aside_(cache_ + ".aside"),
          moved_(::MoveFileExA(cache_.c_str(), aside_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {}
    ~NoKerberosTicket() {
        if (moved_) {
            ::MoveFileExA(aside_.c_str(), cache_.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    NoKerberosTicket(const NoKerberosTicket&) = delete;
    NoKerberosTicket& operator=(const NoKerberosTicket&) = delete;

    bool ok() const { return moved_; }

private:
    std::string cache_;
    std::string aside_;
    bool moved_;
};
#endif

}  // namespace testsupport
