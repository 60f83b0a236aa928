// Parses proxy texts and matches bypass lists. ParseProxyAddressAndPort reduces a browser proxy
// setting to one host and port. ParseProxyString parses a script answer into a fixed host buffer.
// Both take a host through "]" and the port after the next character, and both read the port with
// ReadProxyPort. IncludeInBypass tries each ";" entry in order: MatchDottedPattern first, then
// MatchWildcardEntry for entries with "*" or MatchPlainEntry for the rest. The first match ends
// the scan.
#define ORVEL_LOG_FILE L"CommonFunction.cpp"

#include "proxy/ProxyText.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mbstring.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "common/Loglib.h"
#include "common/Utility.h"
#include "socket/SockAddrHost.h"

namespace {

// MatchDottedPattern keeps fragments only up to either cap, so two 25-fragment texts are compared
// over their first 20 fragments only.
constexpr size_t kMaxDottedFragments = 20;
constexpr size_t kMaxDottedFragmentLength = 128;

bool Contains(const std::string& text, char c) {
    return text.find(c) != std::string::npos;
}

bool HasBothBrackets(const std::string& text) {
    return Contains(text, '[') && Contains(text, ']');
}

// The text after the character that follows position, or empty when there is none.
const char* AfterNext(const std::string& text, size_t position) {
    // Skips the character at position and the one after it, whatever that is: for "[::1]:8080"
    // with position 4 this gives "8080", and "[::1]" gives the empty tail.
    return position + 2 <= text.size() ? text.c_str() + position + 2 : "";
}

// Non-empty pieces of text between any of the separator characters, with the offset at which
// each piece ends.
struct Fragment {
    std::string text;
    // One past the piece's last character: the offset of the separator that ended it, or the
    // text's size.
    size_t end;
};
// Adjacent separators yield no empty pieces: Split("a..b:", ".:") gives {"a", 1} and {"b", 4}.
std::vector<Fragment> Split(const std::string& text, const char* separators) {
    std::vector<Fragment> pieces;
    size_t start = text.find_first_not_of(separators);
    while (start != std::string::npos) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        pieces.push_back({text.substr(start, end - start), end});
        start = text.find_first_not_of(separators, end);
    }
    return pieces;
}

std::string TrimWhiteSpace(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // The search resumes after the inserted text, so the replacement itself is never rescanned.
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Leaves "[fd00::1]" as "fd00::1" so that it splits into the same fragments as an entry written
// without brackets.
void RemoveBrackets(std::string& text) {
    std::string kept;
    for (char c : text) {
        if (c != '[' && c != ']') {
            kept += c;
        }
    }
    text.swap(kept);
}

// _mbsicmp treats multibyte characters as units under the current multibyte code page, so trail
// bytes are not case-folded as if they were single characters.
bool EqualIgnoringCaseMultibyte(const std::string& a, const std::string& b) {
    return _mbsicmp(reinterpret_cast<const unsigned char*>(a.c_str()),
                    reinterpret_cast<const unsigned char*>(b.c_str())) == 0;
}

// The canonical numeric text of the address between the first "[" and the following "]", or
// text unchanged when that is no numeric address.
std::string CanonicalBracketedAddress(const std::string& text) {
    // With no "[", open is npos and find(']', npos) is npos too, so one check covers both cases.
    const size_t open = text.find('[');
    const size_t close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos) {
        return text;
    }
    const std::string inner = text.substr(open + 1, close - open - 1);
    in6_addr v6 = {};
    // inet_pton returns 1 only for a valid literal. IPv6 is tried first, then IPv4, and any other
    // inner text is returned as given.
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) == 1) {
        return OrvelSocket::FormatIPv6Address(v6.s6_addr);
    }
    in_addr v4 = {};
    if (::inet_pton(AF_INET, inner.c_str(), &v4) == 1) {
        return OrvelSocket::FormatIPv4Address(v4.s_addr);
    }
    return text;
}

// A bypass entry with "*": the destination is covered when the entry's "." / ":" fragments,
// walked in step with the destination's, all pass ("*" or equal) until either side runs out.
bool MatchWildcardEntry(std::string entry, const std::string& destination, bool destIsAddress,
                        std::string& destinationCopy) {
    std::string core = entry;
    ReplaceAll(core, "*", "");
    // Stripping "*" decides the entry's kind: "192.168.*" becomes "192.168.", only digits and
    // dots, so an address; "*.corp.com" is a name. The two kinds never match each other.
    const bool coreIsAddress = IsIPAddressString(TrimWhiteSpace(core));
    if (coreIsAddress != destIsAddress) {
        return false;
    }
    const std::string* dest = &destination;
    if (coreIsAddress) {
        RemoveBrackets(entry);
        // destinationCopy belongs to IncludeInBypass, so its brackets stay removed for every later
        // entry in the list.
        RemoveBrackets(destinationCopy);
        dest = &destinationCopy;
    }
    // Splitting on both "." and ":" lets IPv4 and IPv6 fragments be walked the same way.
    const std::vector<Fragment> entryParts = Split(entry, ".:");
    const std::vector<Fragment> destParts = Split(*dest, ".:");
    const char* firstEntry = entryParts.empty() ? "" : entryParts[0].text.c_str();
    const char* firstDest = destParts.empty() ? "" : destParts[0].text.c_str();
    ORVEL_LOGA(LOG_INFO, "IncludeInBypass: proxy bypass fragement:%s, dest server fragement:%s\n",
               firstEntry, firstDest);
    if (entryParts.empty() || destParts.empty()) {
        return false;
    }
    for (size_t i = 0; i < entryParts.size() && i < destParts.size(); ++i) {
        const Fragment& e = entryParts[i];
        const Fragment& d = destParts[i];
        if (e.text == "*") {
            ORVEL_LOGA(LOG_INFO,
                       "IncludeInBypass: proxy bypass fragement:%s, dest server fragement:%s\n",
                       e.text.c_str(), d.text.c_str());
        } else if (_mbscmp(reinterpret_cast<const unsigned char*>(e.text.c_str()),
                           reinterpret_cast<const unsigned char*>(d.text.c_str())) != 0) {
            return false;
        }
        ORVEL_LOGA(LOG_INFO,
                   "IncludeInBypass: proxy bypass fragement:%s, dest server fragement:%s,dotpos:%d "
                   "srcdotppos:%d\n",
                   e.text.c_str(), d.text.c_str(), static_cast<int>(e.end),
                   static_cast<int>(d.end));
    }
    return true;
}

// A bypass entry without "*": equal ignoring case to the destination, both names or both
// addresses (bracketed addresses compared in canonical form).
bool MatchPlainEntry(const std::string& rawEntry, const std::string& destination,
                     bool destIsAddress, const std::string& destinationCopy) {
    std::string entry = TrimWhiteSpace(rawEntry);
    const bool entryIsAddress = IsIPAddressString(entry);
    std::string dest = destination;
    // The destination copy is used only when both sides are addresses. Canonical forms are
    // compared only when both carry brackets.
    if (entryIsAddress && destIsAddress) {
        dest = destinationCopy;
        if (HasBothBrackets(dest) && HasBothBrackets(entry)) {
            dest = CanonicalBracketedAddress(dest);
            entry = CanonicalBracketedAddress(entry);
        }
    }
    ORVEL_LOGA(
        LOG_INFO,
        "IncludeInBypass: proxy bypass :%s, dest server:%s,bDestIPaddr:%d,bBypassIPaddr:%d\n",
        entry.c_str(), dest.c_str(), destIsAddress ? 1 : 0, entryIsAddress ? 1 : 0);
    return entryIsAddress == destIsAddress && EqualIgnoringCaseMultibyte(entry, dest);
}

}  // namespace

HRESULT ParseProxyAddressAndPort(const wchar_t* setting, std::string* host, uint16_t* port) {
    // A null setting becomes empty text, which ends in E_FAIL.
    std::string text = setting ? WideToMultiByteString(std::wstring(setting), CP_ACP) : "";
    ORVEL_LOGA(LOG_INFO, "ParseProxyAddressAndPort:%s\n", text.c_str());

    // Narrow a per-scheme list to one entry: the https entry, else the first.
    const size_t equals = text.find('=');
    // "http=a:80;https=b:443" becomes "https=b:443", then "b:443". "http=a:80;ftp=c:21" is cut at
    // ";" to "http=a:80", then "a:80".
    if (equals != std::string::npos && equals > 0) {
        if (!HasBothBrackets(text)) {
            const size_t https = text.find("https=");
            if (https != std::string::npos && https > 0) {
                text.erase(0, https);
            }
            const size_t semicolon = text.find(';');
            if (semicolon != std::string::npos && semicolon > 0) {
                text.erase(semicolon);
            }
            const size_t assign = text.find('=');
            if (assign != std::string::npos && assign > 0) {
                text.erase(0, assign + 1);
            }
        } else {
            // Only the text before the first "[" is dropped. For "http=[::1]:80;https=[::2]:443"
            // the first bracketed entry wins: host "[::1]", and the port read stops at ";" to give
            // 80.
            const size_t open = text.find('[');
            if (open > 0) {
                text.erase(0, open);
            }
        }
    }

    // Outputs are cleared first, so every failure path leaves host empty and port 0.
    host->clear();
    *port = 0;
    const bool open = Contains(text, '[');
    const bool close = Contains(text, ']');
    std::string parsedHost;
    std::string portText;  // owns its text: the pieces below go at the end of their block
    if (open && close) {
        const size_t bracket = text.find(']');
        // The host keeps its brackets, e.g. "[fd00::1]".
        parsedHost.assign(text, 0, bracket + 1);
        portText = AfterNext(text, bracket);
    } else if (!open && !close) {
        // "a:80" gives host "a" and port text "80". "a" alone gives an empty port text, which
        // ReadProxyPort turns into 80.
        const std::vector<Fragment> pieces = Split(text, ":");
        if (!pieces.empty()) {
            parsedHost = pieces[0].text;
        }
        if (pieces.size() > 1) {
            portText = pieces[1].text;
        }
    }
    uint16_t parsedPort = 0;
    // A lone "[" or "]" fills neither part and is logged. A port text of "70000" is refused the
    // same way.
    if (open != close || HasControlCharacter(parsedHost) ||
        !ReadProxyPort(portText.c_str(), &parsedPort)) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyAddressAndPort: incorrectly formatted string: '%s'\n",
                   text.c_str());
    } else if (!parsedHost.empty()) {
        *host = parsedHost;
        *port = parsedPort;
    }
    ORVEL_LOGA(LOG_INFO, "ParseProxyAddressAndPort:strProxyAddress:%s ,usProxyPort:%d\n",
               host->c_str(), *port);
    // Port text "0" yields port 0 and so E_FAIL, even with a host.
    return !host->empty() && *port != 0 ? S_OK : E_FAIL;
}

bool ParseProxyString(const char* answer, char* host, uint16_t* port) {
    if (answer == nullptr || host == nullptr || port == nullptr) {
        return false;
    }
    // Only spaces and tabs are skipped, and an answer made only of these is refused.
    const char* start = answer + std::strspn(answer, " \t");
    if (*start == '\0') {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyString: incorrectly formatted script string: '%s'.\n",
                   answer);
        return false;
    }
    const std::string text(start);
    std::string parsedHost;
    const char* portText = "";
    const bool open = Contains(text, '[');
    const bool close = Contains(text, ']');
    if (open && close) {
        const size_t bracket = text.find(']');
        // A bracketed host that does not fit the buffer cannot be cut short meaningfully.
        if (bracket + 1 >= kProxyHostSize) {
            ORVEL_LOGA(LOG_ERROR, "ParseProxyString: incorrectly formatted script string: '%s'\n",
                       answer);
            return false;
        }
        parsedHost.assign(text, 0, bracket + 1);
        portText = AfterNext(text, bracket);
    } else if (open || close) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyString: incorrectly formatted script string: '%s'\n",
                   answer);
        return false;
    } else {
        const size_t end = text.find_first_of(":;");
        const size_t length = end == std::string::npos ? text.size() : end;
        // A 300-character host keeps 259 characters, leaving room for the terminator.
        const size_t copied = length < kProxyHostSize - 1 ? length : kProxyHostSize - 1;
        parsedHost.assign(text, 0, copied);
        const bool stoppedAtColon =
            copied == length && end != std::string::npos && text[end] == ':';
        // A host cut at the buffer's end has no port that could be trusted: 0.
        portText = stoppedAtColon ? text.c_str() + end + 1 : (copied < length ? "0" : "");
    }
    // The host goes into a connect and a log line: no control character; a port that does not
    // fit in 16 bits names no proxy at all.
    uint16_t parsedPort = 0;
    if (HasControlCharacter(parsedHost) || !ReadProxyPort(portText, &parsedPort)) {
        ORVEL_LOGA(LOG_ERROR, "ParseProxyString: incorrectly formatted script string: '%s'\n",
                   answer);
        return false;
    }
    // parsedHost is at most 259 characters on both branches, so size + 1 bytes fit the 260-byte
    // buffer.
    std::memcpy(host, parsedHost.c_str(), parsedHost.size() + 1);
    *port = parsedPort;
    ORVEL_LOGA(LOG_INFO, "ParseProxyString: proxy '%s' %d.\n", host, *port);
    // ":8080" still writes an empty host and port 8080, but returns false.
    return host[0] != '\0';
}

// Reads only leading digits: "8080;" gives 8080, "abc" gives 0 and true, and "70000" fails at its
// fifth digit.
bool ReadProxyPort(const char* text, uint16_t* port) {
    if (text == nullptr || *text == '\0') {
        *port = kDefaultProxyPort;
        return true;
    }
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<uint32_t>(*text - '0');
        // Checking after each digit keeps value far below the uint32_t limit, however long the
        // digit run is.
        if (value > 0xffff) {
            return false;
        }
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

bool IsIPAddressString(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    if (HasBothBrackets(text) || Contains(text, ':')) {
        return true;
    }
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

bool MatchDottedPattern(const std::string& entry, const std::string& destination) {
    // The "all" test ignores case, so "ALL" matches as well.
    if (lstrcmpiA(destination.c_str(), "all") == 0) {
        return true;
    }
    auto fragments = [](const std::string& text) {
        std::vector<Fragment> kept;
        for (Fragment& piece : Split(text, ".")) {
            if (kept.size() == kMaxDottedFragments ||
                piece.text.size() > kMaxDottedFragmentLength) {
                break;
            }
            kept.push_back(std::move(piece));
        }
        return kept;
    };
    const std::vector<Fragment> entryParts = fragments(entry);
    const std::vector<Fragment> destParts = fragments(destination);
    if (entryParts.size() != destParts.size()) {
        return false;
    }
    for (size_t i = 0; i < entryParts.size(); ++i) {
        const std::string& e = entryParts[i].text;
        const std::string& d = destParts[i].text;
        if (e != "*" && d != "*" && lstrcmpiA(e.c_str(), d.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

bool IncludeInBypass(const wchar_t* bypassList, const wchar_t* destination) {
    if (bypassList == nullptr || destination == nullptr) {
        return false;
    }
    // Both texts are converted with the thread's code page, which then governs the _mbs
    // comparisons.
    std::string list = WideToMultiByteString(std::wstring(bypassList), CP_THREAD_ACP);
    const std::string dest = WideToMultiByteString(std::wstring(destination), CP_THREAD_ACP);
    const bool destIsAddress = IsIPAddressString(dest);
    // Non-address destinations leave the copy empty; only the address paths of the matchers read
    // it.
    std::string destCopy = destIsAddress ? dest : std::string();

    // "<local>" has no meaning of its own: it leaves a blank entry or nothing.
    ReplaceAll(list, "<local>", " ");
    list = TrimWhiteSpace(list);

    for (const Fragment& piece : Split(list, ";")) {
        const std::string& entry = piece.text;
        // An entry that is exactly a newline ends the scan, and later entries are not tried.
        if (entry == "\n") {
            break;
        }
        ORVEL_LOGA(LOG_INFO, "IncludeInBypass: proxy bypass:%s, dest server:%s\n", entry.c_str(),
                   dest.c_str());
        if (MatchDottedPattern(entry, dest)) {
            ORVEL_LOGA(LOG_INFO, "IncludeInBypass: TURE.\n");
            return true;
        }
        if (Contains(entry, '*')) {
            if (MatchWildcardEntry(entry, dest, destIsAddress, destCopy)) {
                return true;
            }
        } else if (MatchPlainEntry(entry, dest, destIsAddress, destCopy)) {
            return true;
        }
    }
    return false;
}
