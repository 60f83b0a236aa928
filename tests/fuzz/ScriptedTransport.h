// A transport whose peer is a script: reads return the script's bytes in pieces of sizes chosen
// by the case, writes are counted, and once the script is used up every read fails as a closed
// connection does.
#pragma once

#include <string>

#include "fuzz/Mutator.h"
#include "tunnel/ITunnelDataTransport.h"

namespace fuzz {

class ScriptedTransport : public ITunnelDataTransport {
public:
    ScriptedTransport(const std::string& script, Rng& rng) : script_(script), rng_(rng) {}

    size_t Writes() const { return writes_; }
    size_t Consumed() const { return at_; }

    bool Init() override { return true; }
    void Close() override {}
    uint16_t GetTransportType() override { return TRANSPORT_OTHER; }
    OrvelSocket::SockAddrHost GetLocalAddress() override { return OrvelSocket::SockAddrHost(); }
    OrvelSocket::SockAddrHost GetRemoteAddress() override { return OrvelSocket::SockAddrHost(); }
    uint16_t GetRemotePort() override { return 0; }
    bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD) override {
        if (at_ >= script_.size() || maxBytes == 0 || out == nullptr) {
            return false;
        }
        const size_t left = script_.size() - at_;
        const size_t most = maxBytes < left ? maxBytes : left;
        const size_t size = rng_.OneIn(2) ? most : 1 + rng_.Below(most);
        OrvelSocket::CSocketIOBuffer* buffer = OrvelSocket::CSocketIOBuffer::CreateOwned(size);
        if (buffer == nullptr) {
            return false;
        }
        buffer->Append(script_.data() + at_, size);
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
    const std::string& script_;
    Rng& rng_;
    size_t at_ = 0;
    size_t writes_ = 0;
};

}  // namespace fuzz
