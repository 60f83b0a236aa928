// The interface through which every layer of the tunnel (TCP, HTTP proxy, TLS) is driven. Each
// upper layer holds the layer below through it; transports are reference counted.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/ReferenceCounter.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/CUserData.h"
#include "socket/SockAddrHost.h"

// Values of ITunnelDataTransport::GetTransportType.
enum : uint16_t {
    TRANSPORT_TCP = 1,
    TRANSPORT_DATAGRAM = 2,
    TRANSPORT_TLS_STREAM = 3,
    TRANSPORT_FILE = 4,
    TRANSPORT_OTHER = 0xFFFF,
};

class ITunnelDataTransport : public ReferenceCounter {
public:
    // Number of user-data slots every transport carries.
    static constexpr size_t kUserDataSlots = 10;

    ITunnelDataTransport() : m_userData(kUserDataSlots), m_error(0) {}
    ~ITunnelDataTransport() override = default;

    // Brings the layer up (TLS: handshake; proxy: CONNECT exchange).
    virtual bool Init() = 0;
    // Tears this layer and the layers below down.
    virtual void Close() = 0;
    // Shuts the sending side.
    virtual void ShutdownSend() {}
    // Reads posted and not yet completed.
    virtual long GetPendingReads() { return 0; }
    virtual uint32_t GetError() { return m_error.load(); }
    // Keeps the first non-zero code; 0 clears it.
    virtual void SetError(uint32_t code);
    // One of the TRANSPORT_* values.
    virtual uint16_t GetTransportType() = 0;
    virtual OrvelSocket::SockAddrHost GetLocalAddress() = 0;
    virtual OrvelSocket::SockAddrHost GetRemoteAddress() = 0;
    // Remote port in network byte order, 0 when unknown.
    virtual uint16_t GetRemotePort() = 0;
    // Reads at most maxBytes; on success *out receives a buffer that the caller releases.
    virtual bool ReadSync(size_t maxBytes, OrvelSocket::CSocketIOBuffer** out, DWORD timeoutMs) = 0;
    // Writes every byte or fails.
    virtual bool WriteSync(const void* data, size_t length, DWORD timeoutMs) = 0;
    // Posts an asynchronous read.
    virtual void StartRead() = 0;
    // Queues the buffer for sending; the transport takes its own reference.
    virtual bool WriteAsync(OrvelSocket::CSocketIOBuffer* buffer) = 0;
    // One queued write has finished.
    virtual void WriteCompleted() = 0;
    // Hands received data to the layer; the layer takes its own reference.
    virtual void AddData(OrvelSocket::CSocketIOBuffer* buffer) = 0;
    // A buffer kept by AddData (the caller releases it), or null.
    virtual OrvelSocket::CSocketIOBuffer* TakeData() = 0;

    // Per-transport values for owners.
    OrvelSocket::CUserData& GetUserData() { return m_userData; }

private:
    OrvelSocket::CUserData m_userData;
    std::atomic<uint32_t> m_error;
};

// ReadSync with the buffer handed to an owner; empty when the read failed (a buffer that a
// failed read handed back anyway is released).
inline OrvelSocket::BufferPtr ReadOwned(ITunnelDataTransport& transport, size_t maxBytes,
                                        DWORD timeoutMs) {
    OrvelSocket::CSocketIOBuffer* read = nullptr;
    const bool ok = transport.ReadSync(maxBytes, &read, timeoutMs);
    OrvelSocket::BufferPtr owned = OrvelSocket::BufferPtr::Adopt(read);
    if (!ok) {
        owned.Reset();
    }
    return owned;
}
