// Converts bytes to standard Base64 text and back. Encoding turns every three bytes into four
// characters, padding a short final group with '=', into a buffer sized by Base64EncodedSize; the
// string form wraps the raw encoder. Decoding validates four characters at a time, writes one to
// three bytes per group and stops at the first group that cannot start.
#define ORVEL_LOG_FILE L"base64.cpp"

#include "common/Base64.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/Loglib.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one alphabet character, or -1.
int AlphabetValue(char c) {
    // Without this, strchr would match the alphabet's own terminator and treat '\0' as a digit;
    // rejecting it also makes a group cut short by the end of the text fail without reading past
    // it.
    if (c == '\0') {
        return -1;
    }
    const char* at = std::strchr(kAlphabet, c);
    return at ? static_cast<int>(at - kAlphabet) : -1;
}

bool StartsGroup(char c) {
    return c == '=' || AlphabetValue(c) >= 0;
}

// One group of four characters: its 24 bits and its count of '=' (0 to 2). False when the group
// is short, has a character outside the alphabet, a letter after '=' or more than two '='.
bool DecodeGroup(const char* group, uint32_t* bits, int* padding) {
    uint32_t value = 0;
    int marks = 0;
    for (int i = 0; i < 4; ++i) {
        // Shifting for '=' as well keeps the bytes at the top: "QQ==" gives 0x410000, whose top
        // byte 0x41 is the one byte decoded.
        value <<= 6;
        if (group[i] == '=') {
            ++marks;
            continue;
        }
        const int digit = AlphabetValue(group[i]);
        if (digit < 0 || marks > 0) {
            return false;
        }
        value |= static_cast<uint32_t>(digit);
    }
    if (marks > 2) {
        return false;
    }
    *bits = value;
    *padding = marks;
    return true;
}

}  // namespace

size_t Base64EncodedSize(size_t size) {
    const size_t groups = size / 3 + (size % 3 != 0 ? 1 : 0);
    // Rejects counts for which groups * 4 + 1 would wrap around size_t.
    if (groups > (static_cast<size_t>(-1) - 1) / 4) {
        return 0;
    }
    return groups * 4 + 1;
}

bool Base64EncodeInto(const void* data, size_t size, char* out, size_t outSize) {
    const size_t encodedSize = Base64EncodedSize(size);
    if (encodedSize == 0 || (data == nullptr && size != 0) || out == nullptr ||
        outSize < encodedSize) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t at = 0;
    for (size_t i = 0; i < size; i += 3) {
        const size_t left = size - i;
        uint32_t value = static_cast<uint32_t>(bytes[i]) << 16;
        if (left > 1) {
            value |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            value |= bytes[i + 2];
        }
        out[at++] = kAlphabet[(value >> 18) & 0x3f];
        out[at++] = kAlphabet[(value >> 12) & 0x3f];
        // One byte left fills two characters and two '='; two bytes left fill three characters and
        // one '='.
        out[at++] = left > 1 ? kAlphabet[(value >> 6) & 0x3f] : '=';
        out[at++] = left > 2 ? kAlphabet[value & 0x3f] : '=';
    }
    out[at] = '\0';
    return true;
}

std::string make_base64_string2(const void* data, size_t size) {
    const size_t encodedSize = Base64EncodedSize(size);
    if (encodedSize == 0 || (data == nullptr && size != 0)) {
        ORVEL_LOGA(LOG_ERROR, "make_base64_string2() error\n");
        return std::string();
    }
    std::string text;
    try {
        text.resize(encodedSize);
    } catch (const std::exception&) {
        ORVEL_LOGA(LOG_ERROR, "make_base64_string2() error\n");
        return std::string();
    }
    Base64EncodeInto(data, size, &text[0], text.size());
    // The encoder wrote the terminator inside the string's length, so it is removed here.
    text.pop_back();  // the terminator
    return text;
}

int Base64Decode(const char* text, uint8_t* out, size_t outSize) {
    if (text == nullptr || (out == nullptr && outSize != 0)) {
        return -1;
    }
    size_t written = 0;
    bool padded = false;
    // A group starting with anything else, the terminator included, ends decoding and keeps the
    // bytes written so far.
    for (const char* p = text; StartsGroup(*p); p += 4) {
        uint32_t bits = 0;
        int padding = 0;
        if (padded || !DecodeGroup(p, &bits, &padding)) {
            return -1;
        }
        const size_t count = 3 - static_cast<size_t>(padding);
        // Comparing against outSize - written cannot wrap because written never exceeds outSize;
        // the second test keeps the total within the int result.
        if (count > outSize - written || written + count > 0x7fffffff) {
            return -1;
        }
        out[written++] = static_cast<uint8_t>(bits >> 16);
        if (count > 1) {
            out[written++] = static_cast<uint8_t>(bits >> 8);
        }
        if (count > 2) {
            out[written++] = static_cast<uint8_t>(bits);
        }
        padded = padding > 0;
    }
    return static_cast<int>(written);
}

bool Base64Decode(const std::string& text, std::string* out) {
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int count =
        Base64Decode(text.c_str(), reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    if (count < 0) {
        return false;
    }
    bytes.resize(static_cast<size_t>(count));
    *out = std::move(bytes);
    return true;
}
