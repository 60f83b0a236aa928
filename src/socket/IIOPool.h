// A completion port with its worker threads.
#pragma once

#include <windows.h>

namespace OrvelSocket {

class IIOPool {
public:
    virtual ~IIOPool() = default;
    // Queues a completion packet; false when there is no port or posting failed.
    virtual bool Post(ULONG_PTR key, DWORD bytes, OVERLAPPED* overlapped) = 0;
    // Binds a handle to the port with the given key; the port handle, or null on failure.
    virtual HANDLE Associate(HANDLE handle, ULONG_PTR key) = 0;
    // Hooks around the workers' life and each dispatched completion; empty by default.
    virtual void OnWorkerCreated() = 0;
    virtual void OnWorkerDestroyed() = 0;
    virtual void OnBeforeDispatch() = 0;
    virtual void OnAfterDispatch() = 0;
    // Waits without limit for one completion. On failure stores GetLastError in *error and
    // returns false (a failed completion may still carry a key and an OVERLAPPED).
    virtual bool GetStatus(ULONG_PTR* key, DWORD* bytes, OVERLAPPED** overlapped, DWORD* error) = 0;
    // Creates the port and the workers (once).
    virtual void Start() = 0;
    // Ends every worker and closes the port; the pool may be started again.
    virtual void Stop() = 0;
};

}  // namespace OrvelSocket
