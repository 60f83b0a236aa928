// A transport whose peer is a script: reads return the script's bytes in pieces of sizes chosen
// by the case, writes are counted, and once the script is used up every read fails as a closed
// connection does (or, for a silent peer, after waiting the read's whole time).
#pragma once

#include <windows.h>

#include <cstdint>
#include <new>
#include <string>

#include "fuzz/Mutator.h"
#include "tunnel/ITunnelDataTransport.h"

namespace fuzz {

class ScriptedTransport : public ITunnelDataTransport {
public:
    // Each read copies its piece of the script.
    ScriptedTransport(const std::string& script, Rng& rng)
        : data_(reinterpret_cast<const uint8_t*>(script.data())), size_(script.size()), rng_(rng) {}
    // Each read lends its piece of the caller's bytes in place (guarded input: a read past the
    // last piece faults at once). The bytes must outlive every buffer read.
    ScriptedTransport(uint8_t* data, size_t size, Rng& rng)
        : data_(data), size_(size), rng_(rng), lent_(data) {}

    size_t Writes() const { return writes_; }
    size_t Consumed() const { return at_; }
    // A peer that goes quiet once the script is used up: a read then waits its whole time-out
    // (at most silentCapMs) before it fails.
    void SetSilentWhenDone(DWORD silentCapMs) { silentCapMs_ = silentCapMs; }

    bool Init() override { return true; }
    void Close() override {}
    uint16_t GetTransportType() override { return TRANSPORT_OTHER; }
    OrvelSocket::SockAddrHost GetLocalAddress() override { return OrvelSocket::SockAddrHost(); }
    OrvelSocket::SockAddrHost GetRemoteAddress() override { return OrvelSocket::SockAddrHost(); }
    uint16_t GetRemotePort() override { return 0; }
    bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD timeoutMs) override {
        if (at_ >= size_ && silentCapMs_ > 0) {
            ::Sleep(timeoutMs < silentCapMs_ ? timeoutMs : silentCapMs_);
            return false;
        }
        if (at_ >= size_ || maxBytes == 0 || out == nullptr) {
            return false;
        }
        const size_t left = size_ - at_;
        const size_t most = maxBytes < left ? maxBytes : left;
        const size_t size = rng_.OneIn(2) ? most : 1 + rng_.Below(most);
        OrvelSocket::CSocketIOBuffer* buffer = nullptr;
        if (lent_ != nullptr) {
            buffer = new (std::nothrow) OrvelSocket::CSocketIOBuffer(lent_ + at_, size);
        } else {
            buffer = OrvelSocket::CSocketIOBuffer::CreateOwned(size);
            if (buffer != nullptr) {
                buffer->Append(data_ + at_, size);
            }
        }
        if (buffer == nullptr) {
            return false;
        }
        at_ += size;
        *out = buffer;
        return true;
    }
    bool WriteSync(const void*, size_t, DWORD) override {
        ++writes_;
        return true;
    }
    void StartRead() override {}
    bool WriteAsync(OrvelSocket::CSocketIOBuffer*) override { return false; }
    void WriteCompleted() override {}
    void AddData(OrvelSocket::CSocketIOBuffer*) override {}
    OrvelSocket::CSocketIOBuffer* TakeData() override { return nullptr; }

private:
    const uint8_t* data_;
    size_t size_;
    Rng& rng_;
    uint8_t* lent_ = nullptr;
    size_t at_ = 0;
    size_t writes_ = 0;
    DWORD silentCapMs_ = 0;
};

}  // namespace fuzz
