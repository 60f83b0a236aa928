// Standard Base64 (upper-case, lower-case, digits, '+', '/', '=' padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The encoded text of size bytes at data. Empty when data is null and size non-zero, or when
// the output would not fit in memory (logged as "make_base64_string2() error").
std::string make_base64_string2(const void* data, size_t size);
inline std::string make_base64_string2(const std::string& text) {
    return make_base64_string2(text.data(), text.size());
}

// Writes the encoded text of size bytes and its terminator to out; false (nothing written) when
// outSize is below Base64EncodedSize(size) or data is null and size non-zero.
bool Base64EncodeInto(const void* data, size_t size, char* out, size_t outSize);

// Bytes needed for the encoded text of size bytes including its terminator
// (4 * ceil(size / 3) + 1); 0 when that does not fit in size_t.
size_t Base64EncodedSize(size_t size);

// Decodes text in groups of four characters into out (at most outSize bytes). Decoding stops at
// the end of the text or at a group that starts with a character outside the alphabet and '='.
// Returns the number of bytes written, or -1 when a group is incomplete, holds a character
// outside the alphabet, has more than two '=' or a letter after '=', when a padded group is
// followed by more text, or when out is too small.
int Base64Decode(const char* text, uint8_t* out, size_t outSize);
// Convenience form: false on a -1 result.
bool Base64Decode(const std::string& text, std::string* out);
