/*
 * Links nodes at the head of the list and unlinks them from anywhere in constant time. Each node
 * records which list holds it, so the count stays correct.
 */
#include "socket/CNodeList.h"

namespace OrvelSocket {

void CNodeList::Node::RemoveFromList() {
    if (m_pList != nullptr) {
        m_pList->RemoveNode(this);
    }
}

// The node must be unlinked: its old links are overwritten without updating the list it was in.
void CNodeList::PushNode(Node* node) {
    node->m_pPrev = nullptr;
    node->m_pNext = m_pHead;
    node->m_pList = this;
    if (m_pHead != nullptr) {
        m_pHead->m_pPrev = node;
    }
    m_pHead = node;
    ++m_numNodes;
}

CNodeList::Node* CNodeList::PopNode() {
    Node* node = m_pHead;
    if (node != nullptr) {
        RemoveNode(node);
    }
    return node;
}

void CNodeList::RemoveNode(Node* node) {
    // A node that is unlinked or held by another list is ignored, so a second removal leaves the
    // count unchanged.
    if (node == nullptr || node->m_pList != this) {
        return;
    }
    if (node->m_pPrev != nullptr) {
        node->m_pPrev->m_pNext = node->m_pNext;
    }
    if (node->m_pNext != nullptr) {
        node->m_pNext->m_pPrev = node->m_pPrev;
    }
    if (m_pHead == node) {
        m_pHead = node->m_pNext;
    }
    node->m_pNext = nullptr;
    node->m_pPrev = nullptr;
    node->m_pList = nullptr;
    --m_numNodes;
}

}  // namespace OrvelSocket
