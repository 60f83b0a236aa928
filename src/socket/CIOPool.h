// The completion port and its worker threads.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "socket/IIOPool.h"

namespace OrvelSocket {

class CWorkerThread;

class CIOPool : public IIOPool {
public:
    // workerCount 0 means two workers per processor.
    explicit CIOPool(size_t workerCount = 0);
    ~CIOPool() override;
    CIOPool(const CIOPool&) = delete;
    CIOPool& operator=(const CIOPool&) = delete;

    bool Post(ULONG_PTR key, DWORD bytes, OVERLAPPED* overlapped) override;
    HANDLE Associate(HANDLE handle, ULONG_PTR key) override;
    void OnWorkerCreated() override {}
    void OnWorkerDestroyed() override {}
    void OnBeforeDispatch() override {}
    void OnAfterDispatch() override {}
    bool GetStatus(ULONG_PTR* key, DWORD* bytes, OVERLAPPED** overlapped, DWORD* error) override;
    void Start() override;
    void Stop() override;

    size_t GetWorkerCount() const { return static_cast<size_t>(m_workerCount); }
    bool IsStarted() const { return m_started != 0; }

private:
    uint64_t m_workerCount;
    HANDLE m_hPort = nullptr;
    std::vector<CWorkerThread*> m_workers;
    uint32_t m_started = 0;
};

// The process-wide pool (two workers per processor), created and started on first use and
// never stopped while the process runs.
IIOPool* GetProcessIOPool();

}  // namespace OrvelSocket
