// The decoder of HTTP bodies sent in chunks, shared by every reader of HTTP replies (the
// gateway's replies and the proxy's).
#pragma once

#include <cstddef>
#include <string>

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
