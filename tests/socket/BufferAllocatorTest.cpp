#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "socket/CAllocator.h"
#include "socket/CNodeList.h"
#include "socket/CSocketIOBuffer.h"
#include "socket/CUserData.h"

using OrvelSocket::CAllocator;
using OrvelSocket::CNodeList;
using OrvelSocket::CSocketIOBuffer;
using OrvelSocket::CUserData;

namespace {

TEST(NodeListTest, RemovesFromAnywhereAndUnlinksCompletely) {
    CNodeList list;
    CNodeList::Node a, b, c;
    list.PushNode(&a);
    list.PushNode(&b);
    list.PushNode(&c);  // head: c, b, a
    ASSERT_EQ(list.Count(), 3u);

    list.RemoveNode(&b);  // middle
    EXPECT_EQ(list.Head(), &c);
    EXPECT_EQ(c.Next(), &a);
    EXPECT_EQ(b.Next(), nullptr);
    EXPECT_EQ(b.GetList(), nullptr);

    c.RemoveFromList();  // head
    EXPECT_EQ(list.Head(), &a);
    EXPECT_EQ(list.Count(), 1u);

    CNodeList other;
    other.RemoveNode(&a);  // not its node: nothing happens
    EXPECT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.PopNode(), &a);
    EXPECT_TRUE(list.Empty());
    EXPECT_EQ(list.PopNode(), nullptr);
}

TEST(SocketIOBufferTest, OverlappedIsTheBufferAddress) {
    CSocketIOBuffer* buffer = new CSocketIOBuffer(16);
    EXPECT_EQ(static_cast<void*>(buffer->GetOverlapped()), static_cast<void*>(buffer));
    EXPECT_EQ(CSocketIOBuffer::FromOverlapped(buffer->GetOverlapped()), buffer);
    EXPECT_EQ(CSocketIOBuffer::FromNode(buffer->GetNode()), buffer);
    buffer->Release();
}

TEST(SocketIOBufferTest, ReleaseFreesOnceAndTakesTheChainedBufferAlong) {
    long before = CSocketIOBuffer::LiveCount();
    CSocketIOBuffer* owned = new CSocketIOBuffer(32);
    uint8_t caller[8] = {};
    CSocketIOBuffer* borrowed = new CSocketIOBuffer(caller, sizeof(caller));
    EXPECT_EQ(borrowed->GetUsed(), sizeof(caller));
    EXPECT_EQ(borrowed->GetData(), caller);
    owned->SetChained(borrowed);
    EXPECT_EQ(CSocketIOBuffer::LiveCount(), before + 2);

    owned->AddRef();
    EXPECT_EQ(owned->Release(), 1);
    EXPECT_EQ(CSocketIOBuffer::LiveCount(), before + 2);
    EXPECT_EQ(owned->Release(), 0);
    EXPECT_EQ(CSocketIOBuffer::LiveCount(), before);  // both gone, caller's memory untouched
}

TEST(SocketIOBufferTest, ReleaseAtZeroChangesNothing) {
    CAllocator allocator(64, 0);
    CSocketIOBuffer* buffer = allocator.Allocate();
    EXPECT_EQ(buffer->Release(), 0);
    ASSERT_EQ(allocator.GetFreeCount(), 1u);
    EXPECT_EQ(buffer->Release(), 0);  // already pooled: must not be pooled twice
    EXPECT_EQ(allocator.GetFreeCount(), 1u);
    EXPECT_EQ(buffer->GetRefCount(), 0);
}

// A pooled buffer keeps nothing of what it carried once it is back in the pool (a proxy's
// credentials, a request with its cookie); a borrowed block stays as its lender left it.
TEST(SocketIOBufferTest, BytesAreWipedWhenABufferIsPooledAgainButNotABorrowedOnes) {
    CAllocator allocator(64, 4);
    CSocketIOBuffer* buffer = allocator.Allocate();
    const char secret[] = "Proxy-Authorization: Basic YWxpY2U6U3EtUGFzcw==";
    ASSERT_NE(buffer->Append(secret, sizeof(secret) - 1), 0u);
    EXPECT_EQ(buffer->Release(), 0);
    ASSERT_EQ(allocator.GetFreeCount(), 1u);
    const std::vector<uint8_t> zeros(buffer->GetCapacity(), 0);
    EXPECT_EQ(std::memcmp(buffer->GetData(), zeros.data(), zeros.size()), 0);

    uint8_t lent[8];
    std::memset(lent, 'x', sizeof(lent));
    CSocketIOBuffer* borrowed = new CSocketIOBuffer(lent, sizeof(lent));
    borrowed->ResetForReuse();
    borrowed->Release();
    EXPECT_EQ(std::memcmp(lent, "xxxxxxxx", sizeof(lent)), 0);
}

// Large owned buffers hand their memory on to the next buffer of their size: it comes wiped, and
// a buffer of a nearby size still gets exactly the capacity it asked for.
TEST(SocketIOBufferTest, AReleasedOwnedBlockIsReusedWipedWithTheCapacityAsked) {
    constexpr size_t kSize = 64 * 1024;
    CSocketIOBuffer* first = CSocketIOBuffer::CreateOwned(kSize);
    ASSERT_NE(first, nullptr);
    const uint8_t* block = first->GetData();
    std::vector<uint8_t> secret(kSize, 's');
    ASSERT_EQ(first->Append(secret.data(), secret.size()), kSize);
    first->Release();

    CSocketIOBuffer* second = CSocketIOBuffer::CreateOwned(kSize - 100);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->GetData(), block);
    EXPECT_EQ(second->GetCapacity(), kSize - 100);
    const std::vector<uint8_t> zeros(kSize, 0);
    EXPECT_EQ(std::memcmp(second->GetData(), zeros.data(), second->GetCapacity()), 0);
    second->Release();
}

TEST(SocketIOBufferTest, AppendFillsExactlyTheFreeSpace) {
    CSocketIOBuffer* buffer = new CSocketIOBuffer(8);
    EXPECT_EQ(buffer->Append("abc", 3), 3u);
    EXPECT_EQ(buffer->Append("defgh", 5), 8u);  // exactly the rest
    EXPECT_EQ(buffer->Append("x", 1), 0u);      // one byte too many
    EXPECT_EQ(buffer->GetUsed(), 8u);
    EXPECT_EQ(std::memcmp(buffer->GetData(), "abcdefgh", 8), 0);

    buffer->SetCursor(3);
    buffer->AdvanceCursor(100);  // clamped to the data
    EXPECT_EQ(buffer->GetCursor(), 8u);
    buffer->ResetForReuse();
    EXPECT_EQ(buffer->GetUsed(), 0u);
    EXPECT_EQ(buffer->GetCursor(), 0u);
    EXPECT_EQ(buffer->GetWSABuf()->len, 8u);
    buffer->Release();
}

TEST(AllocatorTest, KeepsAtMostTheLimitAndReusesTheLastReleased) {
    long before = CSocketIOBuffer::LiveCount();
    {
        CAllocator allocator(128, 10);
        std::vector<CSocketIOBuffer*> buffers;
        for (int i = 0; i < 11; ++i) {
            buffers.push_back(allocator.Allocate());
            EXPECT_EQ(buffers.back()->GetStorage(), CSocketIOBuffer::StoragePooled);
            EXPECT_EQ(buffers.back()->GetCapacity(), 128u);
        }
        EXPECT_EQ(allocator.GetInUseCount(), 11u);
        for (int i = 0; i < 10; ++i) {
            buffers[i]->Append("data", 4);
            buffers[i]->Release();
        }
        EXPECT_EQ(allocator.GetFreeCount(), 10u);
        buffers[10]->Release();  // the 11th is freed, not pooled
        EXPECT_EQ(allocator.GetFreeCount(), 10u);
        EXPECT_EQ(allocator.GetInUseCount(), 0u);
        EXPECT_EQ(CSocketIOBuffer::LiveCount(), before + 10);

        CSocketIOBuffer* again = allocator.Allocate();
        EXPECT_EQ(again, buffers[9]);
        EXPECT_EQ(again->GetRefCount(), 1);
        EXPECT_EQ(again->GetUsed(), 0u);  // reset for reuse
        allocator.Release(nullptr);       // logged and ignored
        // `again` stays in use: the allocator's destruction frees it with the rest.
    }
    EXPECT_EQ(CSocketIOBuffer::LiveCount(), before);
}

TEST(UserDataTest, ResetKeepsTheSlotsAndOutOfRangeIsHarmless) {
    CUserData data(16);
    data.SetNumber(3, 0x1234567890ull);
    data.SetString(15, "host");
    data.SetNumber(16, 1);  // out of range
    EXPECT_EQ(data.GetNumber(3), 0x1234567890ull);
    EXPECT_EQ(data.GetString(15), "host");
    EXPECT_EQ(data.GetNumber(16), 0u);
    EXPECT_EQ(data.GetString(99), "");
    data.Reset();
    EXPECT_EQ(data.GetSlotCount(), 16u);
    EXPECT_EQ(data.GetNumber(3), 0u);
    EXPECT_EQ(data.GetString(15), "");
}

}  // namespace
