// Opens the ROOT certificate stores of the current user and of the machine once and counts
// their certificates.
//
//   certstores
//
// Wine fills the stores on their first use in a prefix (it makes the stores' registry keys and
// copies the host's trusted roots into the machine's store). The test runner runs this before it
// takes the first picture of the machine, so that the first program that verifies a server does
// not change the stores in the middle of a run. Prints one line per store; exit code 0 when both
// stores opened, 1 otherwise.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>

namespace {

// Opens the ROOT store at location and returns the number of its certificates, or -1.
long CountRoots(DWORD location) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       location | CERT_STORE_READONLY_FLAG, L"ROOT");
    if (store == nullptr) {
        return -1;
    }
    long count = 0;
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
        ++count;
    }
    ::CertCloseStore(store, 0);
    return count;
}

}  // namespace

int main() {
    const struct {
        const char* name;
        DWORD location;
    } stores[] = {
        {"machine", CERT_SYSTEM_STORE_LOCAL_MACHINE},
        {"user", CERT_SYSTEM_STORE_CURRENT_USER},
    };
    int status = 0;
    for (const auto& store : stores) {
        const long count = CountRoots(store.location);
        if (count < 0) {
            std::printf("%s ROOT store: cannot open (error %lu)\n", store.name, ::GetLastError());
            status = 1;
        } else {
            std::printf("%s ROOT store: %ld certificates\n", store.name, count);
        }
    }
    return status;
}
