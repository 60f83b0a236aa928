// One worker of a completion-port pool: takes completions off the port and dispatches each to
// the engine that owns the connection.
#pragma once

#include "socket/CThread.h"
#include "socket/IIOPool.h"

namespace OrvelSocket {

class CWorkerThread : public CThread {
public:
    explicit CWorkerThread(IIOPool* pool) : m_pPool(pool) {}
    // Calls the pool's OnWorkerDestroyed, then closes the thread handle.
    ~CWorkerThread() override;

    // The loop: runs until an exit packet (key 0) arrives or the port goes away.
    virtual void Run();

    // _beginthreadex entry: runs the worker inside a catch-all handler; always returns 0.
    static unsigned __stdcall ThreadProc(void* worker);

private:
    IIOPool* m_pPool;
};

}  // namespace OrvelSocket
