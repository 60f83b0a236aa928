/*
 * Closes the held thread handle at most once, whether closed early or at destruction.
 */
#include "socket/CThread.h"

namespace OrvelSocket {

CThread::~CThread() {
    CloseThreadHandle();
}

void CThread::CloseThreadHandle() {
    if (m_hThread != nullptr) {
        ::CloseHandle(m_hThread);
        // Cleared so that a second call, such as the destructor's, does nothing.
        m_hThread = nullptr;
    }
}

}  // namespace OrvelSocket
