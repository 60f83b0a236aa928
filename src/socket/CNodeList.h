// Intrusive doubly linked list: the nodes live inside the objects they link.
#pragma once

#include <cstdint>

namespace OrvelSocket {

class CNodeList {
public:
    // Link part embedded in a listed object; all three links are null while unlinked.
    class Node {
    public:
        Node() = default;
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        Node* Next() const { return m_pNext; }
        // The list this node is in, or null.
        CNodeList* GetList() const { return m_pList; }
        // Unlinks the node from its list, if any.
        void RemoveFromList();

    private:
        friend class CNodeList;
        Node* m_pNext = nullptr;
        Node* m_pPrev = nullptr;
        CNodeList* m_pList = nullptr;
    };

    CNodeList() = default;
    CNodeList(const CNodeList&) = delete;
    CNodeList& operator=(const CNodeList&) = delete;

    // Inserts an unlinked node at the head.
    void PushNode(Node* node);
    // Unlinks and returns the head, or null when empty.
    Node* PopNode();
    // Unlinks a node of this list from wherever it sits.
    void RemoveNode(Node* node);

    Node* Head() const { return m_pHead; }
    uint64_t Count() const { return m_numNodes; }
    bool Empty() const { return m_pHead == nullptr; }

private:
    Node* m_pHead = nullptr;
    uint64_t m_numNodes = 0;
};

}  // namespace OrvelSocket
