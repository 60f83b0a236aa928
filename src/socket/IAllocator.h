// Source of pooled I/O buffers.
#pragma once

namespace OrvelSocket {

class CSocketIOBuffer;

class IAllocator {
public:
    virtual ~IAllocator() = default;
    // A buffer with one reference, or null.
    virtual CSocketIOBuffer* Allocate() = 0;
    // Takes back a buffer whose count reached zero.
    virtual void Release(CSocketIOBuffer* buffer) = 0;
};

}  // namespace OrvelSocket
