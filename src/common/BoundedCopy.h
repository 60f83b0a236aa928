// Copies text into fixed-size character buffers without ever writing past them.
#pragma once

#include <cstddef>
#include <string>

// Copies at most size - 1 characters of text into buffer and terminates it; a null text gives
// an empty buffer. Nothing is written when size is 0. Returns true when the whole text fit.
template <typename Char>
bool CopyBounded(Char* buffer, size_t size, const Char* text) {
    if (buffer == nullptr || size == 0) {
        return text == nullptr || *text == 0;
    }
    size_t i = 0;
    for (; text != nullptr && text[i] != 0 && i + 1 < size; ++i) {
        buffer[i] = text[i];
    }
    buffer[i] = 0;
    return text == nullptr || text[i] == 0;
}

template <typename Char, size_t N>
bool CopyBounded(Char (&buffer)[N], const Char* text) {
    return CopyBounded(buffer, N, text);
}

template <typename Char, size_t N>
bool CopyBounded(Char (&buffer)[N], const std::basic_string<Char>& text) {
    return CopyBounded(buffer, N, text.c_str());
}
