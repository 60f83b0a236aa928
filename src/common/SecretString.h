// The owner of every copy of a secret text: a proxy password, the "user:password" text of Basic
// authentication and its Base64 form, the credential dialog's fields, an NTLM identity. Its
// characters are wiped when it goes, is reassigned or is cleared, and its buffer never moves
// unwiped: a growing text takes a new buffer and wipes the old one. A copy is a secret of its
// own. Text leaves it only through c_str() or data(), into calls that do not keep it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <memory>

template <class Char>
class BasicSecretString {
public:
    BasicSecretString() = default;
    explicit BasicSecretString(const Char* text) { Assign(text); }
    BasicSecretString(const Char* text, size_t length) { Assign(text, length); }
    BasicSecretString(const BasicSecretString& other) { Assign(other.c_str(), other.size_); }
    BasicSecretString(BasicSecretString&& other) noexcept
        : buffer_(std::move(other.buffer_)), size_(other.size_), capacity_(other.capacity_) {
        other.size_ = 0;
        other.capacity_ = 0;
    }
    BasicSecretString& operator=(const BasicSecretString& other) {
        if (this != &other)
            Assign(other.c_str(), other.size_);
        return *this;
    }
    BasicSecretString& operator=(BasicSecretString&& other) noexcept {
        if (this != &other) {
            Release();
            buffer_ = std::move(other.buffer_);
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.size_ = 0;
            other.capacity_ = 0;
        }
        return *this;
    }
    ~BasicSecretString() { Release(); }

    // Replaces the text (null reads as empty); the old characters are wiped first.
    void Assign(const Char* text) { Assign(text, Length(text)); }
    void Assign(const Char* text, size_t length) {
        Wipe();
        size_ = 0;
        Append(text, length);
    }
    void Append(const Char* text) { Append(text, Length(text)); }
    void Append(const Char* text, size_t length) {
        if (text == nullptr || length == 0)
            return;
        Reserve(size_ + length);
        for (size_t i = 0; i < length; ++i)
            buffer_[size_ + i] = text[i];
        size_ += length;
        buffer_[size_] = Char();
    }
    void Append(const BasicSecretString& other) { Append(other.c_str(), other.size_); }
    // Wipes the text and leaves it empty (the buffer stays for reuse).
    void Clear() {
        Wipe();
        size_ = 0;
    }
    // Makes room for length characters, all zero, for a call that fills data(); Trim() then
    // cuts the text at its first zero.
    void ResizeZeroed(size_t length) {
        Clear();
        Reserve(length);
        size_ = length;
    }
    void Trim() {
        size_t length = 0;
        while (length < size_ && buffer_[length] != Char())
            ++length;
        size_ = length;
    }
    // Keeps at most length characters; the rest is wiped.
    void Truncate(size_t length) {
        if (length >= size_)
            return;
        ::SecureZeroMemory(buffer_.get() + length, (size_ - length) * sizeof(Char));
        size_ = length;
    }

    const Char* c_str() const { return buffer_ ? buffer_.get() : Empty(); }
    Char* data() { return buffer_ ? buffer_.get() : nullptr; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool operator==(const BasicSecretString& other) const {
        if (size_ != other.size_)
            return false;
        for (size_t i = 0; i < size_; ++i) {
            if (buffer_[i] != other.buffer_[i])
                return false;
        }
        return true;
    }
    bool operator!=(const BasicSecretString& other) const { return !(*this == other); }

private:
    static const Char* Empty() {
        static const Char empty[1] = {};
        return empty;
    }
    static size_t Length(const Char* text) {
        size_t length = 0;
        while (text != nullptr && text[length] != Char())
            ++length;
        return length;
    }
    void Wipe() {
        if (buffer_)
            ::SecureZeroMemory(buffer_.get(), (capacity_ + 1) * sizeof(Char));
    }
    void Release() {
        Wipe();
        buffer_.reset();
        size_ = 0;
        capacity_ = 0;
    }
    // Room for length characters and a terminator; a moved text wipes its old buffer.
    void Reserve(size_t length) {
        if (buffer_ && length <= capacity_)
            return;
        size_t capacity = capacity_ < 32 ? 32 : capacity_ * 2;
        if (capacity < length)
            capacity = length;
        std::unique_ptr<Char[]> grown(new Char[capacity + 1]());
        for (size_t i = 0; i < size_; ++i)
            grown[i] = buffer_[i];
        Wipe();
        buffer_ = std::move(grown);
        capacity_ = capacity;
    }

    std::unique_ptr<Char[]> buffer_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

using SecretString = BasicSecretString<char>;
using SecretWString = BasicSecretString<wchar_t>;

// The text in codePage (or UTF-16 from codePage), converted without a copy outside a secret.
// Empty when the conversion fails.
SecretString SecretToMultiByte(const SecretWString& text, UINT codePage);
SecretWString SecretToWide(const SecretString& text, UINT codePage);
// The Base64 form of the text's bytes, itself a secret.
SecretString SecretBase64(const SecretString& text);
