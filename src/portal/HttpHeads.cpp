// Parses and builds the raw HTTP heads of the tunnel road. ReplyHead and RequestHead each keep a
// copy of the text given to SetText and answer every query by scanning it. A header lookup runs
// FieldName, then FindField, then FindHeader, and matches the name case-insensitively at the start
// of any line after the first. BuildRedirectRequest ties them together: it takes Host and Cookie
// from the request that was sent and a TQsession cookie and Location from the reply, strips the
// gateway's scheme and authority from that location, and builds the next GET with
// BuildPortalRequest.
#define ORVEL_LOG_FILE L"DownLoaderManager.cpp"

#include "portal/HttpHeads.h"

#include <cctype>

#include "common/Loglib.h"
#include "common/Utility.h"

namespace {

// This only selects which message FindHeader logs; the empty result is the same either way.
enum class MissingName { ReplyField, RequestParameter };

// Compares exactly length bytes with no bounds check of its own; FindField checks that the text
// holds them first.
bool EqualNoCase(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The field name of "Location: " or "Location": the text before a trailing colon and blanks.
std::string FieldName(const char* name) {
    std::string field = name ? name : "";
    // For example, "Location: " becomes "Location:" and then "Location"; only one colon is
    // removed.
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) {
        field.pop_back();
    }
    if (!field.empty() && field.back() == ':') {
        field.pop_back();
    }
    return field;
}

// Finds the first header line named field (any letter case) after the head's first line. npos
// when there is none; else the offset of its value (blanks after the colon skipped).
size_t FindField(const std::string& text, const std::string& field) {
    if (field.empty()) {
        return std::string::npos;
    }
    // Starting at the first newline skips the status or request line, so that line is never taken
    // for a header.
    size_t line = text.find('\n');
    while (line != std::string::npos) {
        ++line;
        // For example, field "Host" on a line starting at 20 checks for the colon at 24; requiring
        // that offset inside the text also keeps EqualNoCase in bounds.
        const size_t colon = line + field.size();
        if (colon < text.size() && text[colon] == ':' &&
            EqualNoCase(text.data() + line, field.data(), field.size())) {
            size_t value = colon + 1;
            while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) {
                ++value;
            }
            return value;
        }
        // Searching from just past the previous newline finds the end of the current line; the
        // loop ends after the last line.
        line = text.find('\n', line);
    }
    return std::string::npos;
}

// The value of header name up to the next CR LF; empty when absent or unterminated (logged).
std::string FindHeader(const std::string& text, const char* name, MissingName missing) {
    const size_t start = FindField(text, FieldName(name));
    if (start == std::string::npos) {
        if (missing == MissingName::ReplyField) {
            ORVEL_LOGA(LOG_WARNING,
                       "DownLoadFile: The specified HTTP header filed %s isn't found!\n", name);
        } else {
            ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The parameter of Location isn't found!\n");
        }
        return std::string();
    }
    // When no CR LF follows anywhere in the text, the value is treated as unterminated and comes
    // back empty.
    const size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The end symbol can't be found!\n");
        return std::string();
    }
    return text.substr(start, end - start);
}

void SetHeadText(std::string& target, const char* text) {
    target.clear();
    if (text == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The Header is empty!");
        return;
    }
    // The assignment may throw bad_alloc; catching it leaves the head empty instead of letting the
    // exception escape.
    try {
        target = text;
    } catch (...) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Failed to initialize!");
        target.clear();
    }
}

// The location to request next: an absolute URL naming the gateway ("scheme://host[:port]")
// loses its scheme and authority; anything else stays as it is.
std::string RelativeLocation(const std::string& value, const std::string& host) {
    // Control characters never reach the request line.
    std::string location = value;
    // The value is cut at its first control character, so "/a\r\nX" becomes "/a" and no CR LF from
    // a Location can reach the next request.
    for (size_t i = 0; i < location.size(); ++i) {
        if (static_cast<unsigned char>(location[i]) < 0x20 || location[i] == 0x7f) {
            location.resize(i);
            break;
        }
    }
    const size_t scheme = location.find("://");
    if (scheme == std::string::npos || host.empty()) {
        return location;
    }
    const size_t authority = scheme + 3;
    if (location.compare(authority, host.size(), host) != 0) {
        return location;
    }
    size_t rest = authority + host.size();
    if (rest < location.size() && location[rest] == ':') {
        ++rest;
        while (rest < location.size() && std::isdigit(static_cast<unsigned char>(location[rest]))) {
            ++rest;
        }
    }
    if (rest < location.size() && location[rest] != '/' && location[rest] != '?') {
        return location;  // another host that merely starts with the gateway's name
    }
    const std::string path = location.substr(rest);
    return path.empty() ? "/" : path;
}

}  // namespace

void ReplyHead::SetText(const char* text) {
    SetHeadText(text_, text);
}

int ReplyHead::AnalyzeReplyHead() const {
    // The first "HTTP/" anywhere in the head is used, and the status is read after the blank that
    // follows it.
    const size_t http = text_.find("HTTP/");
    if (http == std::string::npos) {
        ORVEL_LOGA(LOG_ERROR, "AnalyzeReplyHead:Failed to parse HTTP status line!\n");
        return 0;
    }
    const size_t space = text_.find(' ', http);
    if (space == std::string::npos) {
        return 0;
    }
    // The status is the digits after the blank, three at most: no sign, no blanks.
    int status = 0;
    // Reads at most three digits and stops at the first non-digit, so "HTTP/1.1 302 Found" gives
    // 302, "20x" gives 20 and a leading sign gives 0.
    for (size_t at = space + 1; at < text_.size() && at < space + 4; ++at) {
        const char c = text_[at];
        if (c < '0' || c > '9') {
            break;
        }
        status = status * 10 + (c - '0');
    }
    return status;
}

std::string ReplyHead::Header(const char* name) const {
    return FindHeader(text_, name, MissingName::ReplyField);
}

bool ReplyHead::HasHeader(const char* name) const {
    return FindField(text_, FieldName(name)) != std::string::npos;
}

bool ReplyHead::IsChunked() const {
    // Checking for the header first keeps Header from logging a warning when the reply has none.
    if (!HasHeader("Transfer-Encoding")) {
        return false;
    }
    return ContainsNoCase(Header("Transfer-Encoding"), "chunked");
}

std::string ReplyHead::SessionCookie() const {
    // The first occurrence anywhere in the head is taken, not only one inside a Set-Cookie line.
    const size_t at = text_.find("TQsession");
    if (at == std::string::npos) {
        return std::string();
    }
    // The cookie ends at ";" or at the end of its line, never in a later header.
    const size_t end = text_.find_first_of(";\r\n", at);
    // For example, "Set-Cookie: TQsession=ab; Path=/" gives "TQsession=ab".
    return text_.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void RequestHead::SetText(const char* text) {
    SetHeadText(text_, text);
}

std::string RequestHead::Header(const char* name) const {
    return FindHeader(text_, name, MissingName::RequestParameter);
}

std::string RequestHead::Path() const {
    const size_t space = text_.find(' ');
    if (space == std::string::npos) {
        return std::string();
    }
    // For example, "GET /x HTTP/1.1" gives a blank at 3 and the version at 7, so the path is
    // substr(4, 2), "/x". An empty path, with the version right after the blank, is rejected.
    const size_t version = text_.find("HTTP/1.1", space + 1);
    if (version == std::string::npos || version == 0 || version <= space + 1) {
        return std::string();
    }
    return text_.substr(space + 1, version - 1 - (space + 1));
}

int RequestHead::Method() const {
    const size_t space = text_.find(' ');
    if (space == std::string::npos) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The specified HTTP header field %s isn't found!\n",
                   " ");
        return -1;
    }
    std::string method = text_.substr(0, space);
    // The method matches in any letter case.
    for (char& c : method) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (method == "GET") {
        return 0;
    }
    if (method == "POST") {
        return 1;
    }
    return -1;
}

std::string BuildPortalRequest(const std::string& target, const std::string& host,
                               const std::string& cookie) {
    std::string request = "GET " + target + " HTTP/1.1\r\n";
    request += "Host: " + host + "\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += "Cookie: " + cookie;
    // The check covers the whole text built so far, so a target or host that names the flag also
    // keeps it from being added.
    if (!ContainsNoCase(request, "RIZuzezadudo")) {
        request += ";RIZuzezadudo=true";
    }
    // The blank line ends the head; the GET carries no body.
    request += "\r\n\r\n";
    return request;
}

std::string BuildRedirectRequest(const RequestHead& request, const ReplyHead& reply) {
    // FieldName reduces "Cookie: " to "Cookie" before the lookup.
    std::string cookie = request.Header("Cookie: ");
    const std::string replyCookie = reply.SessionCookie();
    // SessionCookie is either empty or starts with TQsession, so a reply cookie replaces the
    // request's whole cookie, dropping its other values; BuildPortalRequest then adds the flag
    // again.
    if (replyCookie.find("TQsession") != std::string::npos) {
        cookie = replyCookie;
    }
    const std::string host = request.Header("Host: ");
    // A reply without a Location gives an empty target here, and that lookup logs a warning.
    const std::string location = RelativeLocation(reply.Header("Location: "), host);
    return BuildPortalRequest(location, host, cookie);
}
