/*
 * Adapts one socket connection to the transport interface: synchronous reads and writes pass
 * straight through, while asynchronous writes go through a queue guarded by m_writeLock whose head
 * alone is handed to the connection. WriteAsync starts a write only on an empty queue, and each
 * completion must call WriteCompleted, which drops the head and starts the next. Datagram writes
 * are first wrapped in a four-byte header built from numbers in the connection's user-data slots.
 * One buffer can also be parked with AddData and taken back with TakeData through an atomic
 * pointer swap.
 */
#include "tunnel/CIOCPDataTransport.h"

#include <mutex>
#include <vector>

#include "common/Loglib.h"

using OrvelSocket::BufferPtr;
using OrvelSocket::CSocketConnection;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::SockAddrHost;

namespace {

// Numeric connection slots that Close clears.
constexpr size_t kClearedOnCloseSlots[] = {9, 10};

// Size of a Vimba Tunnel frame header.
constexpr size_t kVimbaHeaderSize = 4;

// A keep-alive datagram of the Vimba Tunnel peer: 20 bytes, 0xFF at 9 and 1 at 13.
bool IsVimbaKeepAlive(const CSocketIOBuffer* buffer) {
    // Bytes 9 and 13 are read only once the used length is 20 and the data pointer is not null.
    const uint8_t* data = buffer->GetData();
    return buffer->GetUsed() == 20 && data != nullptr && data[9] == 0xFF && data[13] == 1;
}

}  // namespace

CIOCPDataTransport::CIOCPDataTransport(CSocketConnection* connection)
    : m_pSocketConnection(connection), m_pKeptData(nullptr) {}

// Adopting takes over the slot's reference without adding one, so it is released when kept goes
// out of scope.
CIOCPDataTransport::~CIOCPDataTransport() {
    // The kept buffer is the one reference not held by an owner (it is swapped atomically).
    const BufferPtr kept = BufferPtr::Adopt(TakeData());
}

bool CIOCPDataTransport::Init() {
    return true;
}

// Both directions are shut before the close; the queue is then emptied under the lock, so a later
// WriteCompleted finds nothing to start.
void CIOCPDataTransport::Close() {
    if (m_pSocketConnection) {
        for (size_t slot : kClearedOnCloseSlots) {
            m_pSocketConnection->SetUserDataNumber(slot, 0);
        }
        m_pSocketConnection->Shutdown(SD_BOTH);
        m_pSocketConnection->Close();
    }
    std::lock_guard<CriticalSection> guard(m_writeLock);
    m_writeQueue.clear();
}

void CIOCPDataTransport::ShutdownSend() {
    if (m_pSocketConnection) {
        m_pSocketConnection->Shutdown(SD_SEND);
    }
}

long CIOCPDataTransport::GetPendingReads() {
    return m_pSocketConnection ? m_pSocketConnection->GetPendingReads() : 0;
}

uint16_t CIOCPDataTransport::GetTransportType() {
    if (!m_pSocketConnection) {
        return TRANSPORT_OTHER;
    }
    switch (m_pSocketConnection->GetKind()) {
        case OrvelSocket::KIND_STREAM:
            return TRANSPORT_TCP;
        case OrvelSocket::KIND_DATAGRAM:
            return TRANSPORT_DATAGRAM;
        case OrvelSocket::KIND_FILE:
            return TRANSPORT_FILE;
        default:
            return TRANSPORT_OTHER;
    }
}

// sockaddr_in6 has room for either family's result; the formatted text is parsed back through
// SockAddrHost, giving a host of the same family as the query.
SockAddrHost CIOCPDataTransport::QueryAddress(bool local) {
    if (!m_pSocketConnection || m_pSocketConnection->GetKind() != OrvelSocket::KIND_STREAM) {
        return SockAddrHost();
    }
    sockaddr_in6 address = {};
    if (local) {
        m_pSocketConnection->GetSockName(&address);
    } else {
        m_pSocketConnection->GetPeerName(&address);
    }
    std::string text;
    if (address.sin6_family == AF_INET) {
        text = OrvelSocket::FormatIPv4Address(
            reinterpret_cast<const sockaddr_in*>(&address)->sin_addr.s_addr);
    } else if (address.sin6_family == AF_INET6) {
        text = OrvelSocket::FormatIPv6Address(address.sin6_addr.s6_addr);
    }
    if (text.empty()) {
        // A failed query leaves no family: give back an uninitialised host, not a lookup of "".
        return SockAddrHost();
    }
    SockAddrHost host(text.c_str());
    if (local) {
        ORVEL_LOGA(LOG_INFO, "CIOCPDataTransport: GetLocalAddress is %s\n", text.c_str());
    } else {
        ORVEL_LOGA(LOG_INFO, "CIOCPDataTransport: GetRemoteAddress is %s\n", text.c_str());
    }
    return host;
}

SockAddrHost CIOCPDataTransport::GetLocalAddress() {
    return QueryAddress(true);
}

SockAddrHost CIOCPDataTransport::GetRemoteAddress() {
    return QueryAddress(false);
}

uint16_t CIOCPDataTransport::GetRemotePort() {
    if (!m_pSocketConnection || m_pSocketConnection->GetKind() != OrvelSocket::KIND_STREAM) {
        return 0;
    }
    sockaddr_in6 address = {};
    m_pSocketConnection->GetPeerName(&address);
    if (address.sin6_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in*>(&address)->sin_port;
    }
    if (address.sin6_family == AF_INET6) {
        return address.sin6_port;
    }
    return 0;
}

bool CIOCPDataTransport::ReadSync(size_t maxBytes, CSocketIOBuffer** out, DWORD timeoutMs) {
    if (!m_pSocketConnection || out == nullptr) {
        return false;
    }
    *out = nullptr;
    int result = m_pSocketConnection->ReadSync(maxBytes, out, timeoutMs, nullptr);
    if (result == OrvelSocket::SYNC_SUCCESS) {
        return true;
    }
    if (result != OrvelSocket::SYNC_TIMEOUT) {
        ORVEL_LOGA(LOG_ERROR, "CIOCPDataTransport: Read data from socket error %d\n", result);
    }
    return false;
}

bool CIOCPDataTransport::WriteSync(const void* data, size_t length, DWORD timeoutMs) {
    if (!m_pSocketConnection) {
        ORVEL_LOGA(LOG_ERROR, "CIOCPDataTransport: m_pSocketConnection is NULL\n");
        return false;
    }
    // Null data is accepted only with length 0, which sends nothing and returns true.
    if (data == nullptr && length != 0) {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    // The connection may take fewer bytes than offered, so the rest is offered again from the new
    // offset: for 10 bytes written as 6 then 4, the second call gets bytes + 6 and 4.
    while (sent < length) {
        size_t written = 0;
        int result = m_pSocketConnection->WriteSync(bytes + sent, length - sent, &written,
                                                    timeoutMs, nullptr);
        if (result != OrvelSocket::SYNC_SUCCESS) {
            ORVEL_LOGA(LOG_ERROR, "CIOCPDataTransport: WriteSync error %d\n", result);
            return false;
        }
        if (written == 0 || written > length - sent) {
            // A success that moves nothing would loop for ever.
            ORVEL_LOGA(LOG_ERROR, "CIOCPDataTransport: WriteSync error %d\n", result);
            return false;
        }
        sent += written;
    }
    return true;
}

void CIOCPDataTransport::StartRead() {
    if (!m_pSocketConnection) {
        ORVEL_LOGA(LOG_ERROR, "CIOCPDataTransport: m_pSocketConnection is NULL\n");
        return;
    }
    m_pSocketConnection->Read(nullptr);
}

BufferPtr CIOCPDataTransport::FrameDatagram(CSocketIOBuffer* source) {
    const uint16_t coreId =
        static_cast<uint16_t>(m_pSocketConnection->GetUserDataNumber(SLOT_VIMBA_CORE_ID));
    if (coreId == 0 || source->GetData() == nullptr) {
        return BufferPtr(source);
    }
    const uint16_t noHeader =
        static_cast<uint16_t>(m_pSocketConnection->GetUserDataNumber(SLOT_VIMBA_NO_HEADER));
    // With the no-header slot set, the whole buffer from offset 0 is sent as it is; otherwise the
    // payload begins at the buffer's start offset.
    size_t start = noHeader != 0 ? 0 : source->GetStart();
    // A keep-alive datagram is framed from offset 0, whatever its start offset.
    if (noHeader == 0 && IsVimbaKeepAlive(source)) {
        ORVEL_LOGA(LOG_INFO, "Keep alive packet from Vimba Tunnel.\n");
        start = 0;
    }
    const size_t used = source->GetUsed();
    const uint8_t* payload = source->GetData() + (start < used ? start : used);
    const size_t payloadLength = start < used ? used - start : 0;

    // The frame is built in its own vector because payload points into source, which is reset and
    // overwritten below when it has room.
    std::vector<uint8_t> frame;
    frame.reserve(payloadLength + kVimbaHeaderSize);
    if (noHeader == 0) {
        const size_t frameLength = payloadLength + kVimbaHeaderSize;
        // Payload bytes past the end count as zero.
        const uint8_t first = payloadLength > 0 ? payload[0] : 0;
        const uint8_t fourth = payloadLength > 3 ? payload[3] : 0;
        // The header holds the core id's low byte, lengthByte = (frameLength + 8) / 8, check =
        // first ^ fourth payload byte, and lengthByte ^ check. A 12-byte payload starting 0x10
        // with fourth byte 0x04 gives frameLength 16, lengthByte 3, check 0x14 and last byte 0x17.
        const uint8_t lengthByte = static_cast<uint8_t>((frameLength + 8) / 8);
        const uint8_t check = static_cast<uint8_t>(first ^ fourth);
        frame.push_back(static_cast<uint8_t>(coreId & 0xFF));
        frame.push_back(lengthByte);
        frame.push_back(check);
        frame.push_back(static_cast<uint8_t>(lengthByte ^ check));
    }
    frame.insert(frame.end(), payload, payload + payloadLength);

    // A source with room is rewritten in place and returned; only a too-small source leads to a
    // fresh owned buffer of exactly the frame's size.
    BufferPtr target(source);
    if (source->GetCapacity() < frame.size()) {
        ORVEL_LOGA(LOG_INFO, "Vimba Tunnel pBuffer is not enough\n");
        // The caller keeps its buffer as it was; the frame goes into a new buffer.
        target = BufferPtr::Adopt(CSocketIOBuffer::CreateOwned(frame.size()));
        if (!target) {
            return nullptr;
        }
    }
    target->ResetForReuse();
    target->Append(frame.data(), frame.size());
    return target;
}

bool CIOCPDataTransport::WriteAsync(CSocketIOBuffer* buffer) {
    // The lock is held through the Write call, so a completion on another thread cannot pop the
    // queue between the push and the start of its write.
    std::lock_guard<CriticalSection> guard(m_writeLock);
    if (!m_pSocketConnection) {
        ORVEL_LOGA(LOG_ERROR, "CIOCPDataTransport: m_pSocketConnection is NULL\n");
        return false;
    }
    if (buffer == nullptr) {
        return false;
    }
    const bool wasEmpty = m_writeQueue.empty();
    if (!wasEmpty && (!m_pSocketConnection->IsOpen() || m_pSocketConnection->IsSendShut())) {
        // The connection takes no more writes, so nothing queued can go out: say so instead of
        // queuing behind a head that will never be written.
        m_writeQueue.clear();
        return false;
    }
    BufferPtr queued =
        GetTransportType() == TRANSPORT_DATAGRAM ? FrameDatagram(buffer) : BufferPtr(buffer);
    if (!queued) {
        return false;
    }
    m_writeQueue.push_back(queued);
    // Queued behind an in-flight head: WriteCompleted will start it, so success here only means it
    // was queued.
    if (!wasEmpty) {
        return true;
    }
    if (!m_pSocketConnection->Write(queued.Get())) {
        // Nothing will complete this write: take it back out so that later writes do not wait
        // behind it and the caller learns that it failed.
        m_writeQueue.pop_back();
        return false;
    }
    return true;
}

void CIOCPDataTransport::WriteCompleted() {
    std::lock_guard<CriticalSection> guard(m_writeLock);
    if (m_writeQueue.empty()) {
        return;
    }
    m_writeQueue.pop_front();
    if (m_writeQueue.empty() || !m_pSocketConnection) {
        return;
    }
    if (!m_pSocketConnection->Write(m_writeQueue.front().Get())) {
        // The connection takes no more writes; the rest of the queue can never go out.
        m_writeQueue.clear();
    }
}

void CIOCPDataTransport::AddData(CSocketIOBuffer* buffer) {
    // The kept slot holds its own reference; the one it held before is dropped.
    CSocketIOBuffer* kept = BufferPtr(buffer).Detach();
    // The exchange publishes the new pointer first; the old one is adopted, so its reference is
    // released when previous leaves scope.
    const BufferPtr previous = BufferPtr::Adopt(static_cast<CSocketIOBuffer*>(
        ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pKeptData), kept)));
}

CSocketIOBuffer* CIOCPDataTransport::TakeData() {
    // The caller receives the slot's reference and must release it; the slot is left null, so a
    // second call returns null.
    return static_cast<CSocketIOBuffer*>(
        ::InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&m_pKeptData), nullptr));
}

size_t CIOCPDataTransport::GetQueuedWriteCount() {
    std::lock_guard<CriticalSection> guard(m_writeLock);
    return m_writeQueue.size();
}
