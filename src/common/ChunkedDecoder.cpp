/*
 * Parses a chunked body incrementally as a state machine that resumes between Feed calls from the
 * fields saved in the object. Each loop pass acts on the current step: reading the hex size,
 * skipping the rest of the size line, copying chunk data, checking the line end after the data, or
 * reading trailer lines until an empty one. Feed stops at Done or Failed and leaves any later
 * bytes unconsumed.
 */
#include "common/ChunkedDecoder.h"

#include <cctype>

ChunkedDecoder::State ChunkedDecoder::Feed(const char* data, size_t length, std::string* body,
                                           size_t* used) {
    // A size line or a trailer line longer than this is no HTTP framing.
    constexpr size_t kMaxLine = 8192;
    size_t i = 0;
    while (state_ == State::NeedMore && i < length) {
        const char c = data[i];
        switch (step_) {
            case Step::Size: {
                // 'A' or 'a' maps to 10, so the size line "1a" gives a chunk of 26 bytes.
                const int digit =
                    std::isxdigit(static_cast<unsigned char>(c))
                        ? (std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                        : -1;
                if (digit >= 0) {
                    // Rejects a size that already exceeds the remaining allowance before another
                    // digit multiplies it by 16; the exact limit is checked once the size ends.
                    if (chunkLeft_ > (maxBody_ - decoded_) / 16 + 1) {
                        return Fail();
                    }
                    chunkLeft_ = chunkLeft_ * 16 + static_cast<size_t>(digit);
                    sawDigit_ = true;
                    ++i;
                    break;
                }
                if (!sawDigit_) {
                    return Fail();
                }
                if (chunkLeft_ > maxBody_ - decoded_) {
                    return Fail();
                }
                step_ = Step::SizeLine;
                lineLength_ = 0;
                sawCR_ = false;
                break;  // the same character is looked at as part of the rest of the line
            }
            case Step::SizeLine:
                ++i;
                if (c == '\n') {
                    sawDigit_ = false;
                    // A zero size marks the last chunk, which has no data and is followed by the
                    // trailer.
                    if (chunkLeft_ == 0) {
                        step_ = Step::Trailer;
                        lineLength_ = 0;
                    } else {
                        step_ = Step::Data;
                    }
                } else if (++lineLength_ > kMaxLine) {
                    return Fail();
                }
                break;
            case Step::Data: {
                // Copies as much of the chunk as this call holds; the rest arrives in a later
                // Feed.
                const size_t take = chunkLeft_ < length - i ? chunkLeft_ : length - i;
                body->append(data + i, take);
                decoded_ += take;
                chunkLeft_ -= take;
                i += take;
                if (chunkLeft_ == 0) {
                    step_ = Step::DataEnd;
                    sawCR_ = false;
                }
                break;
            }
            case Step::DataEnd:
                ++i;
                // Accepts CR LF or a bare LF after the data, and nothing else.
                if (c == '\r' && !sawCR_) {
                    sawCR_ = true;
                } else if (c == '\n') {
                    step_ = Step::Size;
                } else {
                    return Fail();
                }
                break;
            case Step::Trailer:
                ++i;
                if (c == '\n') {
                    // Only a line with nothing but an optional leading CR ends the body; a
                    // non-empty line is a trailer field and is skipped.
                    if (lineLength_ == 0) {
                        step_ = Step::Done;
                        state_ = State::Done;
                    }
                    lineLength_ = 0;
                } else if (c != '\r' || lineLength_ > 0) {
                    if (++lineLength_ > kMaxLine) {
                        return Fail();
                    }
                }
                break;
            case Step::Done:
                break;
        }
    }
    // On failure Feed returns early and *used is left unset.
    if (used) {
        *used = i;
    }
    return state_;
}
