// Client-certificate selection for the TLS transport, and server-certificate verification.
#define ORVEL_LOG_FILE L"SSLTunnelTransport.cpp"
#include <memory>
#include <string>
#include <vector>

#include "common/Loglib.h"
#include "common/Utility.h"
#include "tunnel/CSSLDataTransport.h"

namespace {

// Longest certificate name kept, in characters.
constexpr DWORD kMaxCertName = 127;
// Room for a distinguished name in the chain log.
constexpr DWORD kMaxDistinguishedName = 2000;

// The extended key usage the chain search requires of a client certificate: TLS client
// authentication.
constexpr char kClientAuthUsage[] = "1.3.6.1.5.5.7.3.2";
// The key under HKEY_CURRENT_USER that receives the name and provider of the certificate last used
// for credentials.
constexpr wchar_t kCertInformationKey[] = L"Software\\VPN\\CertInformation";

// The simple display name of the certificate's subject, or of its issuer.
std::wstring SimpleName(PCCERT_CONTEXT certificate, bool issuer) {
    // Zeroed, so a failed lookup yields an empty string. The size passed includes the terminator,
    // so names longer than 127 characters are cut.
    wchar_t name[kMaxCertName + 1] = {};
    ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE,
                         issuer ? CERT_NAME_ISSUER_FLAG : 0, nullptr, name, kMaxCertName + 1);
    return name;
}

// A filter matches when one of its ';'-separated non-empty parts occurs in text, ignoring case.
bool FilterMatches(const std::wstring& filter, const std::wstring& text) {
    // Walks the parts between semicolons. The loop runs while start <= size so that a trailing
    // part is seen, and it ends once start passes size. For example, filter "abc;;def" against
    // "xdefy" skips the empty middle part and matches on "def". An empty filter matches nothing.
    size_t start = 0;
    while (start <= filter.size()) {
        size_t end = filter.find(L';', start);
        if (end == std::wstring::npos) {
            end = filter.size();
        }
        const std::wstring part = filter.substr(start, end - start);
        if (!part.empty() && ContainsNoCase(text, part)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// One X.500 name for the chain log, or an empty text (logged) on failure.
bool NameToString(PCERT_NAME_BLOB name, std::wstring* text) {
    // One slot more than the length passed to CertNameToStrW stays zero, so the text is always
    // terminated. On failure, text is left unchanged.
    std::vector<wchar_t> buffer(kMaxDistinguishedName + 1, L'\0');
    const DWORD length =
        ::CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG,
                         buffer.data(), kMaxDistinguishedName);
    if (length == 0) {
        return false;
    }
    *text = buffer.data();
    return true;
}

// Logs the subject and issuer of one certificate; false when a name could not be built.
bool LogNames(PCCERT_CONTEXT certificate, const wchar_t* subjectFormat,
              const wchar_t* issuerFormat) {
    std::wstring text;
    if (!NameToString(&certificate->pCertInfo->Subject, &text)) {
        ORVEL_LOGA(LOG_ERROR, "**** Error 0x%x building subject name\n",
                   static_cast<unsigned>(::GetLastError()));
        return false;
    }
    ORVEL_LOG(LOG_INFO, subjectFormat, text.c_str());
    if (!NameToString(&certificate->pCertInfo->Issuer, &text)) {
        ORVEL_LOGA(LOG_ERROR, "**** Error 0x%x building issuer name\n",
                   static_cast<unsigned>(::GetLastError()));
        return false;
    }
    ORVEL_LOG(LOG_INFO, issuerFormat, text.c_str());
    return true;
}

void WriteCertInformation(const wchar_t* value, const std::wstring& text, const char* failure) {
    HKEY key = nullptr;
    // Creates the key if it is absent. A failure to create the key or to set the value is only
    // logged, with the registry code, and never reported to the caller.
    LONG result = ::RegCreateKeyExW(HKEY_CURRENT_USER, kCertInformationKey, 0, nullptr, 0,
                                    KEY_SET_VALUE, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS) {
        // The byte count includes the terminating null: "abc" is written as 8 bytes.
        result =
            ::RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS) {
        ORVEL_LOGA(LOG_INFO, failure, static_cast<int>(result));
    }
}

}  // namespace

// ---- Client certificates -----------------------------------------------------------------------

bool CSSLDataTransport::FillCertContext() {
    ORVEL_LOGA(LOG_INFO, "Client Auth enabled, try to enumerate all cert contexts\n");
    OpenCertStores();
    SecPkgContext_IssuerListInfoEx issuers = {};
    const SECURITY_STATUS status =
        Sspi().queryContextAttributes(m_context.get(), SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    // The issuer list is adopted before the status check, so it is freed on every return. It must
    // stay alive while search.rgIssuer points into it during the chain loop.
    SspiBuffer issuerList(Sspi().freeContextBuffer);
    issuerList.Adopt(issuers.aIssuers);
    if (status != SEC_E_OK) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: Query context attributes failed. Error = %d.\n",
                   static_cast<int>(status));
        return false;
    }
    CERT_CHAIN_FIND_BY_ISSUER_PARA search = {};
    search.cbSize = sizeof(search);
    search.pszUsageIdentifier = kClientAuthUsage;
    search.cIssuer = issuers.cIssuers;
    search.rgIssuer = issuers.aIssuers;

    // Which stores to search.
    bool searchUser = true;
    bool searchMachine = true;
    // With command-line flag 1 or 2, GetLocalMachineCertPathFlag decides: 1 searches the current
    // user only, 2 the local machine only, and any other value both. Otherwise the configuration
    // decides: no cert path means current user only, LOCAL_MACHINE or CURRENT_USER picks that one
    // store, and another value leaves both.
    if (m_commandLineFlag == 1 || m_commandLineFlag == 2) {
        const DWORD machineFlag = GetLocalMachineCertPathFlag();
        if (machineFlag == 1) {
            ORVEL_LOGA(LOG_INFO,
                       "FillCertContext: detect iMachineCertValue is 1, current user only\n");
            searchMachine = false;
        } else if (machineFlag == 2) {
            ORVEL_LOGA(LOG_INFO,
                       "FillCertContext: detect iMachineCertValue is 2, local machine only\n");
            searchUser = false;
        }
    } else {
        ORVEL_LOGA(LOG_INFO, "SSLTunnel: Can't get Nimbrel GUI and Commandline Flag.\n");
        if (!m_certConfiguration.certPathPresent) {
            searchMachine = false;
        } else if (m_certConfiguration.certPath == CERT_PATH_LOCAL_MACHINE) {
            searchUser = false;
        } else if (m_certConfiguration.certPath == CERT_PATH_CURRENT_USER) {
            searchMachine = false;
        }
    }

    struct StoreToSearch {
        HCERTSTORE store;
        bool search;
        bool fromLocalMachine;
        const char* found;
    };
    // The user store is searched first, so its certificates come first in m_candidates and are the
    // ones kept when the duplicate-name check applies.
    const StoreToSearch stores[2] = {
        {m_userStore.get(), searchUser, false,
         "CertFindChainInStore for m_hCertStoreCurrentUser success\n"},
        {m_machineStore.get(), searchMachine, true,
         "CertFindChainInStore for m_hCertStoreLocalMachine success\n"},
    };
    for (const StoreToSearch& entry : stores) {
        if (!entry.search || entry.store == nullptr) {
            continue;
        }
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        // Each call frees the chain it is given and returns the next one.
        while ((chain = Sspi().certFindChainInStore(
                    entry.store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                    CERT_CHAIN_FIND_BY_ISSUER, &search, chain)) != nullptr) {
            ORVEL_LOGA(LOG_INFO, "%s", entry.found);
            // An empty chain is still passed back into the next call, which frees it.
            if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
                continue;
            }
            // Element 0 of the first simple chain is the end certificate. It is duplicated because
            // the next search call frees the chain and the contexts in it.
            PCCERT_CONTEXT endCertificate = chain->rgpChain[0]->rgpElement[0]->pCertContext;
            // IsExistTheCert returns true for a certificate to skip, either filtered out or a
            // duplicate name.
            if (!IsExistTheCert(endCertificate, entry.fromLocalMachine)) {
                m_candidates.push_back(DuplicateCertificate(endCertificate));
            }
        }
    }
    // Returns success even when nothing was found; CreateClientCredential then fails on the empty
    // list.
    return true;
}

// Returns true to reject the certificate and false to accept it. A missing filter counts as a
// match under AND and as a miss under OR, so only the present filter decides. For example, with
// only a name filter in OR mode, filter "alice" against name "bob" gives nameOK false and
// providerOK false, so the certificate is rejected.
bool CSSLDataTransport::IsExistTheCert(PCCERT_CONTEXT certificate, bool fromLocalMachine) {
    const std::wstring name = SimpleName(certificate, false);
    const std::wstring provider = SimpleName(certificate, true);
    const CertConfiguration& config = m_certConfiguration;

    if (config.filterNamePresent || config.filterProviderPresent) {
        const bool conditionAnd = config.conditionAndPresent && config.conditionAnd;
        const bool nameOK =
            config.filterNamePresent ? FilterMatches(config.filterName, name) : conditionAnd;
        const bool providerOK = config.filterProviderPresent
                                    ? FilterMatches(config.filterProvider, provider)
                                    : conditionAnd;
        ORVEL_LOG(LOG_INFO, L"Cert Filter: Name:%s, Provider:%s, NameOK:%d, ProviderOK:%d\n",
                  name.c_str(), provider.c_str(), nameOK ? 1 : 0, providerOK ? 1 : 0);
        const bool passes = conditionAnd ? (nameOK && providerOK) : (nameOK || providerOK);
        if (!passes) {
            return true;
        }
    }
    // With flag 1, a certificate whose subject and issuer names equal those of an earlier
    // candidate is rejected, even if it comes from the other store.
    if (GetIgnoreSameNameCertFlag() == 1) {
        ORVEL_LOGA(LOG_INFO, "IsExistTheCert: Ignore Certificates with Same Name.\n");
        for (const UniqueCertContext& candidate : m_candidates) {
            if (SimpleName(candidate.get(), false) == name &&
                SimpleName(candidate.get(), true) == provider) {
                ORVEL_LOG(LOG_INFO,
                          L"IsExistTheCert: find the same cert,name:%s, provider:%s, ignore it, "
                          L"bLocalMachine:%d\n",
                          name.c_str(), provider.c_str(), fromLocalMachine ? 1 : 0);
                return true;
            }
        }
    }
    ORVEL_LOG(LOG_INFO, L"Found cert: name:%s, provider:%s, from LocalMachine:%d\n", name.c_str(),
              provider.c_str(), fromLocalMachine ? 1 : 0);
    return false;
}

bool CSSLDataTransport::CreateClientCredential() {
    // The candidate list is built once. A failed fill leaves the flag clear, so the next call
    // tries again.
    if (!m_candidatesFilled) {
        if (!FillCertContext()) {
            return false;
        }
        m_candidatesFilled = true;
    }

    // Pick a certificate: the next one in order, or the user's choice.
    const uint32_t count = static_cast<uint32_t>(m_candidates.size());
    int chosen = -1;
    // Auto-selection hands out candidates in order across calls. With three candidates, successive
    // calls use 0, 1 and 2, and the fourth finds none and fails.
    if (m_autoSelect || !m_chooser) {
        ORVEL_LOGA(LOG_INFO, "SSLTunnel: Trying certificate index %d of %d.\n",
                   static_cast<int>(m_nextCandidate), static_cast<int>(count));
        if (m_nextCandidate < count) {
            chosen = static_cast<int>(m_nextCandidate++);
        }
    } else {
        std::vector<std::wstring> names;
        for (const UniqueCertContext& candidate : m_candidates) {
            names.push_back(SimpleName(candidate.get(), false));
            ORVEL_LOG(LOG_INFO, L"Found cert: chCertName:%s, chProvider:%s\n", names.back().c_str(),
                      SimpleName(candidate.get(), true).c_str());
        }
        // The chooser gets the subject names in candidate order. Any index at or past count means
        // no choice; negative ones fail below.
        chosen = m_chooser(names);
        if (chosen >= static_cast<int>(count)) {
            chosen = -1;
        }
    }
    if (chosen < 0) {
        ORVEL_LOGA(LOG_ERROR, "SSLTunnel: No certification is selected\n");
        return false;
    }

    PCCERT_CONTEXT certificate = m_candidates[static_cast<size_t>(chosen)].get();
    const DWORD protocols = SelectProtocols(0, true);
    const std::wstring name = SimpleName(certificate, false);
    const std::wstring provider = SimpleName(certificate, true);
    ORVEL_LOG(LOG_INFO, L"SSLTunnel: using cert:name:%s,provider:%s\n", name.c_str(),
              provider.c_str());
    // The registry record is written only after credentials are acquired, and a failed write does
    // not fail the call.
    if (!AcquireCredentials(protocols, certificate)) {
        return false;
    }
    WriteCertInformation(L"Name", name, "SSLTunnel: reg write cert name failed, ret is %d\n");
    WriteCertInformation(L"Provider", provider,
                         "SSLTunnel: reg write cert provider failed, ret is %d\n");
    ORVEL_LOGA(LOG_INFO, "SSLTunnel: A new credential is created successfully!\n");
    return true;
}

// ---- Server certificate ------------------------------------------------------------------------

void DisplayCertChain(PCCERT_CONTEXT certificate) {
    ORVEL_LOGA(LOG_INFO, "DisplayCertChain...\n");
    // A null certificate, or one whose names cannot be built, logs nothing further.
    if (certificate == nullptr ||
        !LogNames(certificate, L"Server subject: %s\n", L"Server issuer: %s\n\n")) {
        return;
    }
    if (::CertCompareCertificateName(X509_ASN_ENCODING, &certificate->pCertInfo->Subject,
                                     &certificate->pCertInfo->Issuer)) {
        return;  // self-signed: no CA above it
    }
    // A chain longer than this is not a chain a gateway sends.
    constexpr int kMaxChainDepth = 16;
    // The loop holds its own reference, so the caller's certificate is never freed here.
    UniqueCertContext current = DuplicateCertificate(certificate);
    for (int depth = 0; depth < kMaxChainDepth && current; ++depth) {
        DWORD flags = 0;
        // Issuers are looked up in the leaf's own store. The call runs before reset, so the
        // previous certificate is still valid as its subject; it is freed only once its issuer
        // replaces it.
        current.reset(::CertGetIssuerCertificateFromStore(certificate->hCertStore, current.get(),
                                                          nullptr, &flags));
        if (!current || !LogNames(current.get(), L"CA subject: %s\n", L"CA issuer: %s\n\n")) {
            break;
        }
        // A self-signed CA is its own issuer: stop after it.
        if (::CertCompareCertificateName(X509_ASN_ENCODING, &current->pCertInfo->Subject,
                                         &current->pCertInfo->Issuer)) {
            break;
        }
    }
}

// Returns 0 when the chain passes the SSL policy for serverName. Otherwise it returns a SEC_E
// status for bad input or memory, the Win32 error of a failed chain call, or the policy's error
// code. checks is handed to the policy as fdwChecks.
DWORD VerifyServerCertificate(PCCERT_CONTEXT certificate, const char* serverName, DWORD checks) {
    ORVEL_LOGA(LOG_INFO, "VerifyServerCertificate: pszServerName is %s\n",
               serverName != nullptr ? serverName : "");
    if (certificate == nullptr || serverName == nullptr || serverName[0] == '\0') {
        return static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL);
    }
    // With length -1, the measured size includes the terminating null, so the second call writes a
    // terminated wide name.
    const int length = ::MultiByteToWideChar(CP_ACP, 0, serverName, -1, nullptr, 0);
    if (length <= 0) {
        return static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL);
    }
    std::unique_ptr<wchar_t[]> wideName(new (std::nothrow) wchar_t[static_cast<size_t>(length)]);
    if (!wideName) {
        return static_cast<DWORD>(SEC_E_INSUFFICIENT_MEMORY);
    }
    if (::MultiByteToWideChar(CP_ACP, 0, serverName, -1, wideName.get(), length) == 0) {
        return static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL);
    }

    // These are static non-const arrays because the usage list takes LPSTR. The chain must allow
    // any one of the three usages (OR match).
    static char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
    static char kServerGatedMicrosoft[] = "1.3.6.1.4.1.311.10.3.3";
    static char kServerGatedNetscape[] = "2.16.840.1.113730.4.1";
    LPSTR usages[] = {kServerAuth, kServerGatedMicrosoft, kServerGatedNetscape};
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof(chainPara);
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 3;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                   &chainPara, 0, nullptr, &rawChain)) {
        const DWORD error = ::GetLastError();
        ORVEL_LOGA(LOG_ERROR, "Error 0x%x returned by CertGetCertificateChain!\n",
                   static_cast<unsigned>(error));
        return error;
    }
    const UniqueCertChain chain(rawChain);

    HTTPSPolicyCallbackData https = {};
    https.cbStruct = sizeof(https);
    https.dwAuthType = AUTHTYPE_SERVER;
    https.fdwChecks = checks;
    https.pwszServerName = wideName.get();
    CERT_CHAIN_POLICY_PARA policyPara = {};
    policyPara.cbSize = sizeof(policyPara);
    policyPara.pvExtraPolicyPara = &https;
    CERT_CHAIN_POLICY_STATUS policyStatus = {};
    policyStatus.cbSize = sizeof(policyStatus);
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara,
                                            &policyStatus)) {
        const DWORD error = ::GetLastError();
        ORVEL_LOGA(LOG_ERROR, "Error 0x%x returned by CertVerifyCertificateChainPolicy!\n",
                   static_cast<unsigned>(error));
        return error;
    }
    // The policy call's own success only means it ran; whether the chain passed is in dwError.
    return policyStatus.dwError;
}
