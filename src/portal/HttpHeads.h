// Parsers over the raw HTTP heads of the portal exchange: the reply head read from the gateway
// and the request text the system writes.
#pragma once

#include <cstddef>
#include <string>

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

// Decodes a body sent with "Transfer-Encoding: chunked" as its bytes arrive: hexadecimal chunk
// sizes (extensions after ";" ignored), each chunk's data and CR LF, the last chunk of size 0 and
// optional trailer lines up to an empty line. The decoded body never grows past maxBody.
class ChunkedDecoder {
public:
    enum class State { NeedMore, Done, Failed };

    explicit ChunkedDecoder(size_t maxBody) : maxBody_(maxBody) {}
    // Takes the next bytes of the reply; the body bytes are appended to *body. Returns Done once
    // the last chunk and the trailer are complete (*used then tells how many of these bytes
    // belonged to the body; the rest follows the reply) and Failed on malformed framing or a body
    // over maxBody.
    State Feed(const char* data, size_t length, std::string* body, size_t* used = nullptr);
    State state() const { return state_; }

private:
    enum class Step { Size, SizeLine, Data, DataEnd, Trailer, Done };
    State Fail() { return state_ = State::Failed; }

    size_t maxBody_;
    State state_ = State::NeedMore;
    Step step_ = Step::Size;
    size_t chunkLeft_ = 0;
    size_t lineLength_ = 0;
    size_t decoded_ = 0;
    bool sawDigit_ = false;
    bool sawCR_ = false;
};

// The request text of a portal GET: request line, host, keep-alive and the cookie, which gets
// ";RIZuzezadudo=true" unless the text already names it in any letter case.
std::string BuildPortalRequest(const std::string& target, const std::string& host,
                               const std::string& cookie);

// The next request after a 301 or 302: the reply's session cookie replaces the request's
// cookie, and an absolute Location naming the gateway keeps only its path.
std::string BuildRedirectRequest(const RequestHead& request, const ReplyHead& reply);
