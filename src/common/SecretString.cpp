/*
 * Converts secret text between code pages and into Base64 with every buffer held in a secret
 * string, so no plain copy is left behind; an empty result stands for failure.
 */
#include "common/SecretString.h"

#include <climits>

#include "common/Base64.h"

SecretString SecretToMultiByte(const SecretWString& text, UINT codePage) {
    SecretString out;
    // The conversion calls take an int length, so longer text is refused; empty input returns
    // empty.
    if (text.empty() || text.size() > INT_MAX)
        return out;
    const int length = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(codePage, 0, text.c_str(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return out;
    out.ResizeZeroed(static_cast<size_t>(needed));
    if (::WideCharToMultiByte(codePage, 0, text.c_str(), length, out.data(), needed, nullptr,
                              nullptr) != needed) {
        // A partial conversion is wiped rather than returned.
        out.Clear();
    }
    return out;
}

SecretWString SecretToWide(const SecretString& text, UINT codePage) {
    SecretWString out;
    if (text.empty() || text.size() > INT_MAX)
        return out;
    const int length = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(codePage, 0, text.c_str(), length, nullptr, 0);
    if (needed <= 0)
        return out;
    out.ResizeZeroed(static_cast<size_t>(needed));
    if (::MultiByteToWideChar(codePage, 0, text.c_str(), length, out.data(), needed) != needed) {
        out.Clear();
    }
    return out;
}

SecretString SecretBase64(const SecretString& text) {
    SecretString out;
    const size_t encodedSize = Base64EncodedSize(text.size());
    if (encodedSize == 0)
        return out;
    // The text is one short of encodedSize, and a secret buffer always has a terminator slot
    // beyond its size, so encodedSize is the room given to the encoder.
    out.ResizeZeroed(encodedSize - 1);
    if (!Base64EncodeInto(text.c_str(), text.size(), out.data(), encodedSize))
        out.Clear();
    return out;
}
