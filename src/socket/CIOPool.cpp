// Runs one I/O completion port and a fixed set of worker threads that share it. Post, Associate
// and GetStatus are thin wrappers that fail while no port exists, so they only work between Start
// and Stop. Start creates the port and then one CWorkerThread per empty slot, each with its own
// thread. Stop posts empty packets, waits for each worker's thread, deletes the workers and closes
// the port, which leaves the pool ready to be started again.
#define ORVEL_LOG_FILE L"OrvelSocketIOPool.cpp"

#include "socket/CIOPool.h"

#include <process.h>

#include <cerrno>

#include "common/Loglib.h"
#include "socket/CWorkerThread.h"

namespace OrvelSocket {

namespace {
size_t DefaultWorkerCount() {
    SYSTEM_INFO info = {};
    ::GetSystemInfo(&info);
    // A reported count of zero is treated as one; for example, 4 processors give 8 workers.
    size_t processors = info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
    return 2 * processors;
}
}  // namespace

CIOPool::CIOPool(size_t workerCount)
    : m_workerCount(workerCount == 0 ? DefaultWorkerCount() : workerCount),
      m_workers(static_cast<size_t>(m_workerCount), nullptr) {}

CIOPool::~CIOPool() {
    Stop();
}

bool CIOPool::Post(ULONG_PTR key, DWORD bytes, OVERLAPPED* overlapped) {
    if (m_hPort == nullptr) {
        return false;
    }
    return ::PostQueuedCompletionStatus(m_hPort, bytes, key, overlapped) != FALSE;
}

HANDLE CIOPool::Associate(HANDLE handle, ULONG_PTR key) {
    if (m_hPort == nullptr) {
        return nullptr;
    }
    return ::CreateIoCompletionPort(handle, m_hPort, key, 0);
}

bool CIOPool::GetStatus(ULONG_PTR* key, DWORD* bytes, OVERLAPPED** overlapped, DWORD* error) {
    if (m_hPort == nullptr) {
        return false;
    }
    // A false result with *overlapped set means a dequeued packet for an I/O that failed, not a
    // failure of the port.
    if (!::GetQueuedCompletionStatus(m_hPort, bytes, key, overlapped, INFINITE)) {
        *error = ::GetLastError();
        return false;
    }
    return true;
}

void CIOPool::Start() {
    if (m_started) {
        return;
    }
    if (!m_workers.empty() && m_workers[0] != nullptr) {
        ORVEL_LOGA(LOG_ERROR, "worker thread already started");
    }
    // A concurrency of 0 lets as many threads run at once as there are processors.
    m_hPort = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    for (CWorkerThread*& slot : m_workers) {
        if (slot != nullptr) {
            continue;
        }
        CWorkerThread* worker = new CWorkerThread(this);
        OnWorkerCreated();
        slot = worker;
        uintptr_t thread =
            ::_beginthreadex(nullptr, 0, &CWorkerThread::ThreadProc, worker, 0, nullptr);
        // The worker stays in its slot without a handle, so Stop still deletes it.
        if (thread == 0) {
            ORVEL_LOGA(LOG_ERROR, "_beginthreadex error %d", errno);
            continue;
        }
        worker->SetHandle(reinterpret_cast<HANDLE>(thread));
    }
    m_started = 1;
}

void CIOPool::Stop() {
    if (!m_started) {
        return;
    }
    for (size_t i = 0; i < m_workers.size(); ++i) {
        // One empty packet per slot is queued before any wait.
        Post(0, 0, nullptr);
    }
    for (CWorkerThread*& worker : m_workers) {
        if (worker == nullptr) {
            continue;
        }
        // Each worker gets one more empty packet right before its thread is waited on.
        Post(0, 0, nullptr);
        if (worker->GetHandle() != nullptr) {
            ::WaitForSingleObject(worker->GetHandle(), INFINITE);
        }
        delete worker;
        worker = nullptr;
    }
    if (m_hPort != nullptr) {
        ::CloseHandle(m_hPort);
        m_hPort = nullptr;
    }
    m_started = 0;
}

IIOPool* GetProcessIOPool() {
    // Deliberately never deleted: stopping workers while the loader lock is held would hang.
    static IIOPool* pool = [] {
        IIOPool* created = new CIOPool(0);
        created->Start();
        return created;
    }();
    return pool;
}

}  // namespace OrvelSocket
