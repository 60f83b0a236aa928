// Fills the engine's list of free connections to its cap, so that a measurement of handles
// taken afterwards counts the connections a later run reuses: a connection object keeps its
// events while it waits in the list.
#pragma once

#include <vector>

#include "socket/CSocketConnection.h"
#include "socket/SockAddr.h"
#include "tunnel/CSSLTransportManager.h"

namespace testsupport {

inline void FillConnectionPool(uint16_t port) {
    TransportEngine& engine = CSSLTransportManager::Instance().Engine();
    std::vector<OrvelSocket::CSocketConnection*> connections;
    for (size_t i = 0; i < CSSLTransportManager::kFreeConnections; ++i) {
        OrvelSocket::CSocketConnection* connection =
            engine.Connect(OrvelSocket::SockAddr(port, OrvelSocket::SockAddrHost("127.0.0.1")));
        if (connection != nullptr) {
            connections.push_back(connection);
        }
    }
    for (OrvelSocket::CSocketConnection* connection : connections) {
        connection->Close();
        connection->Release();
    }
}

}  // namespace testsupport
