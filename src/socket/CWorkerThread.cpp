#define ORVEL_LOG_FILE L"OrvelSocketThread.cpp"

#include "socket/CWorkerThread.h"

#include "common/Loglib.h"
#include "socket/CIOCPSocket.h"
#include "socket/CSocketConnection.h"
#include "socket/CSocketIOBuffer.h"

namespace OrvelSocket {

CWorkerThread::~CWorkerThread() {
    if (m_pPool != nullptr) {
        m_pPool->OnWorkerDestroyed();
    }
    CloseThreadHandle();
}

void CWorkerThread::Run() {
    for (;;) {
        ULONG_PTR key = 0;
        DWORD bytes = 0;
        OVERLAPPED* overlapped = nullptr;
        DWORD error = 0;
        if (!m_pPool->GetStatus(&key, &bytes, &overlapped, &error)) {
            if (key == 0) {
                break;
            }
            // A failed transfer other than a cancellation means the connection is broken.
            // Wine completes reads cut off by closesocket with ERROR_HANDLES_CLOSED, which is
            // the same local cancellation as ERROR_OPERATION_ABORTED.
            // A failed accept concerns the incoming peer, not the listening connection.
            bool isAccept =
                overlapped != nullptr &&
                CSocketIOBuffer::FromOverlapped(overlapped)->GetOperation() == IO_Accept_Completed;
            if (!IsLocalCancelError(error) && !isAccept) {
                reinterpret_cast<CSocketConnection*>(key)->ReportReset(error);
            }
        }
        if (key == 0) {
            break;
        }
        CSocketConnection* connection = reinterpret_cast<CSocketConnection*>(key);
        m_pPool->OnBeforeDispatch();
        if (CIOCPSocket* owner = connection->GetOwner()) {
            owner->HandleOperation(connection, CSocketIOBuffer::FromOverlapped(overlapped), bytes,
                                   error);
        }
        m_pPool->OnAfterDispatch();
    }
    ORVEL_LOGA(LOG_INFO, "IOCP thread exit\n");
}

unsigned __stdcall CWorkerThread::ThreadProc(void* worker) {
    try {
        static_cast<CWorkerThread*>(worker)->Run();
    } catch (...) {
    }
    return 0;
}

}  // namespace OrvelSocket
