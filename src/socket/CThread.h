// Owner of a thread handle.
#pragma once

#include <windows.h>

namespace OrvelSocket {

class CThread {
public:
    CThread() = default;
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    HANDLE GetHandle() const { return m_hThread; }
    void SetHandle(HANDLE thread) { m_hThread = thread; }

protected:
    // Closes the thread handle when set.
    void CloseThreadHandle();

private:
    HANDLE m_hThread = nullptr;
};

}  // namespace OrvelSocket
