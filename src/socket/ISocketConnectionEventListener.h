// Marks a class as the receiver of connection events; it has no operations of its own.
#pragma once

namespace OrvelSocket {

class ISocketConnectionEventListener {
public:
    virtual ~ISocketConnectionEventListener() = default;
};

}  // namespace OrvelSocket
