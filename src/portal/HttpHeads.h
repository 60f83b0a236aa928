// Parsers over the raw HTTP heads of the portal exchange: the reply head read from the gateway
// and the request text the system writes.
#pragma once

#include <string>

class ReplyHead {
public:
    // Sets the head text; a null text leaves the parser empty (logged).
    void SetText(const char* text);
    const std::string& Text() const { return text_; }
    // The status code of the status line, 0 when there is none (logged).
    int AnalyzeReplyHead() const;
    // The value of a header named with its colon and blank ("Location: "); empty (logged)
    // when absent or not ended by CR LF.
    std::string Header(const char* name) const;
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
