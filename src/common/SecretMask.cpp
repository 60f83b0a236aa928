/*
 * Masks secrets in text bound for a log, for both char and wchar_t, through one set of templates
 * that the exported functions wrap. A message is cut at each line feed. Each line first goes
 * through the header masking, chosen by the name before its colon, and then through the
 * session-name masking, which works on any text. Cookie values are cut at semicolons and masked
 * pair by pair, and a packed session string is cut at each "@" first. Names match
 * case-insensitively in ASCII against lower-case spellings, and only the secret part is replaced
 * while blanks, separators and a final carriage return stay.
 */
#include "common/SecretMask.h"

#include <cstddef>

// Both widths hold the same mask text; Mask<Char> picks the one that matches the string type.
const wchar_t kSecretMask[] = L"*****";
const char kSecretMaskA[] = "*****";

namespace {

// Declared without a general definition: only the char and wchar_t specializations below exist, so
// any other character type fails to link.
template <class Char>
const Char* Mask();
template <>
const wchar_t* Mask<wchar_t>() {
    return kSecretMask;
}
template <>
const char* Mask<char>() {
    return kSecretMaskA;
}

template <class Char>
Char LowerAscii(Char c) {
    // Only A to Z are lowered, so a text character outside ASCII never equals a name character.
    return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <class Char>
bool IsBlank(Char c) {
    return c == ' ' || c == '\t';
}

// Case-insensitive (ASCII) equality of text[begin, end) with a lower-case name.
template <class Char>
bool EqualsName(const std::basic_string<Char>& text, size_t begin, size_t end, const char* name) {
    // The name must already be lower case, since only the text side is lowered. The name and the
    // range must end together: "Cookie" matches "cookie", while "Cookies" stops with i one short
    // of end and fails.
    size_t i = begin;
    for (; *name && i < end; ++i, ++name) {
        if (LowerAscii(text[i]) != static_cast<Char>(*name))
            return false;
    }
    return *name == '\0' && i == end;
}

// Position of a lower-case ASCII key in text at or after start, any case; npos when absent.
template <class Char>
size_t FindNoCase(const std::basic_string<Char>& text, const char* key, size_t start = 0) {
    // An empty key, or a text shorter than the key, is never found; a start past the last fitting
    // position also gives npos because the loop never runs.
    const size_t keyLength = std::char_traits<char>::length(key);
    if (keyLength == 0 || text.size() < keyLength)
        return std::basic_string<Char>::npos;
    // Each start position is tried in turn, so a search costs up to the text's length times the
    // key's length.
    for (size_t i = start; i + keyLength <= text.size(); ++i) {
        if (EqualsName(text, i, i + keyLength, key))
            return i;
    }
    return std::basic_string<Char>::npos;
}

// One "name=value" pair (or a bare value) of a cookie list, blanks around it kept.
template <class Char>
void AppendMaskedPair(const std::basic_string<Char>& pair, std::basic_string<Char>& out) {
    // first and last bound the pair without its blanks, and those blanks are copied around the
    // result: " a=1 " becomes " a=***** ".
    size_t first = 0;
    while (first < pair.size() && IsBlank(pair[first]))
        ++first;
    size_t last = pair.size();
    while (last > first && IsBlank(pair[last - 1]))
        --last;
    // A pair of blanks only, or an empty pair between two semicolons, has nothing to mask and is
    // copied unchanged.
    if (first == last) {
        out += pair;
        return;
    }
    out.append(pair, 0, first);
    const size_t equals = pair.find(static_cast<Char>('='), first);
    // With no "=" inside the trimmed pair, the whole word is a bare value, so " tok" becomes "
    // *****".
    if (equals == std::basic_string<Char>::npos || equals >= last) {
        out += Mask<Char>();
    } else if (equals + 1 == last) {
        out.append(pair, first, last - first);  // "name=" with nothing to hide
    } else {
        out.append(pair, first, equals + 1 - first);
        out += Mask<Char>();
    }
    out.append(pair, last, std::basic_string<Char>::npos);
}

template <class Char>
std::basic_string<Char> MaskCookies(const std::basic_string<Char>& cookies, bool firstPairOnly) {
    std::basic_string<Char> out;
    out.reserve(cookies.size());
    size_t start = 0;
    bool first = true;
    for (;;) {
        // Each semicolon ends a pair and is written back, so "a=1; b=2" gives "a=*****; b=*****";
        // an empty input is one empty pair and stays empty.
        const size_t semicolon = cookies.find(static_cast<Char>(';'), start);
        const size_t end = semicolon == std::basic_string<Char>::npos ? cookies.size() : semicolon;
        const std::basic_string<Char> pair = cookies.substr(start, end - start);
        // With firstPairOnly, as for Set-Cookie, only the first pair is masked: "id=9; Path=/"
        // becomes "id=*****; Path=/".
        if (first || !firstPairOnly) {
            AppendMaskedPair(pair, out);
        } else {
            out += pair;
        }
        first = false;
        if (semicolon == std::basic_string<Char>::npos)
            break;
        out += static_cast<Char>(';');
        start = semicolon + 1;
    }
    return out;
}

// A header value split into [blanks][scheme][blanks][rest][CR].
struct SchemeValue {
    // Offsets into the value: for " Basic abc\r", schemeBegin is 1, schemeEnd 6, restBegin 7 and
    // end 10.
    size_t schemeBegin = 0;
    size_t schemeEnd = 0;
    size_t restBegin = 0;
    size_t end = 0;  // before a final carriage return
};

template <class Char>
SchemeValue SplitScheme(const std::basic_string<Char>& value) {
    SchemeValue parts;
    parts.end = value.size();
    // Only one carriage return at the very end is set aside; MaskAfterScheme copies it back after
    // the mask.
    if (parts.end > 0 && value[parts.end - 1] == '\r')
        --parts.end;
    size_t i = 0;
    while (i < parts.end && IsBlank(value[i]))
        ++i;
    parts.schemeBegin = i;
    while (i < parts.end && !IsBlank(value[i]))
        ++i;
    parts.schemeEnd = i;
    while (i < parts.end && IsBlank(value[i]))
        ++i;
    parts.restBegin = i;
    return parts;
}

template <class Char>
bool IsKnownScheme(const std::basic_string<Char>& value, size_t begin, size_t end) {
    // A lone word equal to one of these names carries no credential and stays readable.
    for (const char* scheme : {"basic", "ntlm", "negotiate", "digest", "bearer"}) {
        if (EqualsName(value, begin, end, scheme))
            return true;
    }
    return false;
}

// Keeps the scheme word of a header value and masks what follows it. A lone word that is not
// a known scheme is a bare credential and is masked whole.
template <class Char>
std::basic_string<Char> MaskAfterScheme(const std::basic_string<Char>& value) {
    const SchemeValue parts = SplitScheme(value);
    std::basic_string<Char> out;
    // Something follows the scheme word, so only the scheme and the blanks after it are kept: "
    // Basic abc" becomes " Basic *****".
    if (parts.restBegin < parts.end) {
        out = value.substr(0, parts.restBegin);
        out += Mask<Char>();
    } else if (parts.schemeBegin < parts.schemeEnd &&
               !IsKnownScheme(value, parts.schemeBegin, parts.schemeEnd)) {
        // A single unknown word is the credential itself: " abc" becomes " *****".
        out = value.substr(0, parts.schemeBegin);
        out += Mask<Char>();
    } else {
        // An empty value, or a lone known scheme such as " Negotiate", is kept as it was.
        out = value.substr(0, parts.end);
    }
    // Appends what lies from end on: the carriage return set aside by SplitScheme, or nothing.
    out.append(value, parts.end, std::basic_string<Char>::npos);
    return out;
}

// One header line without its line feed (a carriage return may end it).
template <class Char>
std::basic_string<Char> MaskHeaderLine(const std::basic_string<Char>& line) {
    const size_t colon = line.find(static_cast<Char>(':'));
    if (colon == std::basic_string<Char>::npos)
        return line;
    size_t nameBegin = 0;
    while (nameBegin < colon && IsBlank(line[nameBegin]))
        ++nameBegin;
    size_t nameEnd = colon;
    while (nameEnd > nameBegin && IsBlank(line[nameEnd - 1]))
        --nameEnd;
    // head keeps the name and colon exactly as written, and value keeps its leading blank, so the
    // output differs from the input only where masked.
    const std::basic_string<Char> head = line.substr(0, colon + 1);
    std::basic_string<Char> value = line.substr(colon + 1);
    if (EqualsName(line, nameBegin, nameEnd, "cookie") ||
        EqualsName(line, nameBegin, nameEnd, "set-cookie")) {
        const bool setCookie = EqualsName(line, nameBegin, nameEnd, "set-cookie");
        // The carriage return is taken off before the cookie split so that it does not join the
        // last pair's value, and it is put back afterwards.
        const bool carriageReturn = !value.empty() && value.back() == '\r';
        if (carriageReturn)
            value.pop_back();
        std::basic_string<Char> masked = MaskCookies(value, setCookie);
        if (carriageReturn)
            masked += static_cast<Char>('\r');
        return head + masked;
    }
    if (EqualsName(line, nameBegin, nameEnd, "authorization") ||
        EqualsName(line, nameBegin, nameEnd, "proxy-authorization")) {
        return head + MaskAfterScheme(value);
    }
    if (EqualsName(line, nameBegin, nameEnd, "proxy-authenticate") ||
        EqualsName(line, nameBegin, nameEnd, "www-authenticate")) {
        const SchemeValue parts = SplitScheme(value);
        // Only a challenge that carries an NTLM or Negotiate token is masked; a bare "NTLM" offer
        // or a "Basic realm=..." challenge stays readable.
        if (parts.restBegin < parts.end &&
            (EqualsName(value, parts.schemeBegin, parts.schemeEnd, "ntlm") ||
             EqualsName(value, parts.schemeBegin, parts.schemeEnd, "negotiate"))) {
            return head + MaskAfterScheme(value);
        }
    }
    return line;
}

// Names whose "name=value" carries the session wherever it appears (a path, a body).
const char* const kSessionNames[] = {"tqsession"};

template <class Char>
bool EndsSessionValue(Char c) {
    switch (c) {
        case ';':
        case '&':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '"':
        case '\'':
        case '<':
        case '>':
        case ',':
        case '#':
            return true;
        default:
            return false;
    }
}

template <class Char>
std::basic_string<Char> MaskSessionIn(const std::basic_string<Char>& text) {
    // Each name is sought with "=" appended, so "a?TQsession=abc&b=1" becomes
    // "a?TQsession=*****&b=1", and every occurrence is masked.
    std::basic_string<Char> out = text;
    for (const char* name : kSessionNames) {
        const std::string key = std::string(name) + "=";
        size_t at = FindNoCase(out, key.c_str());
        while (at != std::basic_string<Char>::npos) {
            const size_t valueBegin = at + key.size();
            size_t valueEnd = valueBegin;
            while (valueEnd < out.size() && !EndsSessionValue(out[valueEnd]))
                ++valueEnd;
            // An empty value, as in "tqsession=;", is left alone.
            if (valueEnd > valueBegin) {
                const std::basic_string<Char> mask = Mask<Char>();
                out.replace(valueBegin, valueEnd - valueBegin, mask);
                // The search resumes after the inserted mask, so the mask is never scanned again
                // and each occurrence is handled once.
                valueEnd = valueBegin + mask.size();
            }
            at = FindNoCase(out, key.c_str(), valueEnd);
        }
    }
    return out;
}

template <class Char>
std::basic_string<Char> MaskMessage(const std::basic_string<Char>& message) {
    std::basic_string<Char> out;
    out.reserve(message.size());
    size_t start = 0;
    for (;;) {
        // Lines are cut at line feeds only; a carriage return stays at the end of its line, where
        // the header masking expects it.
        const size_t feed = message.find(static_cast<Char>('\n'), start);
        const size_t end = feed == std::basic_string<Char>::npos ? message.size() : feed;
        // Header masking runs first, so a header value is masked by its name before any session
        // name inside the line is sought.
        out += MaskSessionIn(MaskHeaderLine(message.substr(start, end - start)));
        if (feed == std::basic_string<Char>::npos)
            break;
        out += static_cast<Char>('\n');
        start = feed + 1;
    }
    return out;
}

}  // namespace

// Every pair of the list is masked, not only the first.
std::wstring MaskCookieList(const std::wstring& cookies) {
    return MaskCookies(cookies, false);
}

std::string MaskCookieListA(const std::string& cookies) {
    return MaskCookies(cookies, false);
}

std::wstring MaskPackedSession(const std::wstring& packed) {
    static const char kKey[] = "vpncookie=";
    // keyLength leaves out the terminator; the key is matched in any case.
    const size_t keyLength = sizeof(kKey) - 1;
    std::wstring out;
    out.reserve(packed.size());
    size_t start = 0;
    for (;;) {
        // Tokens between "@" signs are handled one by one; each "@" is written back, and a token
        // without the key is copied as it is.
        const size_t at = packed.find(L'@', start);
        const size_t end = at == std::wstring::npos ? packed.size() : at;
        const std::wstring token = packed.substr(start, end - start);
        const size_t key = FindNoCase(token, kKey);
        if (key == std::wstring::npos) {
            out += token;
        } else {
            // Everything up to and including the key stays, and the rest is treated as a cookie
            // list: "VPNCookie=abc" becomes "VPNCookie=*****", and "VPNCookie=a=1;b=2" becomes
            // "VPNCookie=a=*****;b=*****".
            out.append(token, 0, key + keyLength);
            out += MaskCookieList(token.substr(key + keyLength));
        }
        if (at == std::wstring::npos)
            break;
        out += L'@';
        start = at + 1;
    }
    return out;
}

std::wstring MaskHttpSecrets(const std::wstring& message) {
    return MaskMessage(message);
}

std::string MaskHttpSecretsA(const std::string& message) {
    return MaskMessage(message);
}

std::wstring MaskSessionValues(const std::wstring& text) {
    return MaskSessionIn(text);
}

std::string MaskSessionValuesA(const std::string& text) {
    return MaskSessionIn(text);
}
