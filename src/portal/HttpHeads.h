// Parsers over the raw HTTP heads of the portal exchange: the reply head read from the gateway
// and the request text the system writes.
#pragma once

#include <cstddef>
#include <string>

#include "common/ChunkedDecoder.h"

class ReplyHead {
public:
    // Sets the head text; a null text leaves the parser empty (logged).
    void SetText(const char* text);
    const std::string& Text() const { return text_; }
    // The status code of the status line, 0 when there is none (logged).
    int AnalyzeReplyHead() const;
    // The value of a header, named with or without its colon and blank ("Location: "): the
    // first header line of that name in any letter case, blanks after the colon skipped, up to
    // its CR LF; empty (logged) when absent or not ended by CR LF.
    std::string Header(const char* name) const;
    // Whether a header of that name is present (nothing logged).
    bool HasHeader(const char* name) const;
    // Whether the body comes in chunks ("Transfer-Encoding: chunked", any letter case).
    bool IsChunked() const;
    // The session cookie the reply sets: "TQsession=..." up to ";" or the end of its line;
    // empty when none.
    std::string SessionCookie() const;

private:
    std::string text_;
};

class RequestHead {
public:
    void SetText(const char* text);
    const std::string& Text() const { return text_; }
    // As ReplyHead::Header, for "Host: " and "Cookie: ".
    std::string Header(const char* name) const;
    // The request path: between the first blank and the blank before the "HTTP/1.1" after it.
    std::string Path() const;
    // 0 for GET, 1 for POST, -1 otherwise.
    int Method() const;

private:
    std::string text_;
};

// The request text of a portal GET: request line, host, keep-alive and the cookie, which gets
// ";RIZuzezadudo=true" unless the text already names it in any letter case.
std::string BuildPortalRequest(const std::string& target, const std::string& host,
                               const std::string& cookie);

// The next request after a 301 or 302: the reply's session cookie replaces the request's
// cookie, and an absolute Location naming the gateway keeps only its path.
std::string BuildRedirectRequest(const RequestHead& request, const ReplyHead& reply);
