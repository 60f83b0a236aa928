/*
 * Tests CIOPool's worker lifecycle, how it behaves when it has no completion port, and the
 * process-wide pool. CountingPool overrides the worker hooks to count the worker threads that
 * began and ended. The tests compare those counts with GetWorkerCount across repeated Start and
 * Stop calls.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "socket/CIOPool.h"

using OrvelSocket::CIOPool;

namespace {

class CountingPool : public CIOPool {
public:
    explicit CountingPool(size_t workers) : CIOPool(workers) {}
    void OnWorkerCreated() override { ++created; }
    void OnWorkerDestroyed() override { ++destroyed; }
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

TEST(IOPoolTest, DefaultStartsTwoWorkersPerProcessorAndStopEndsThemAll) {
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    CountingPool pool(0);
    // A worker count of 0 selects the default, so a 4-processor machine gets 8 workers.
    ASSERT_EQ(pool.GetWorkerCount(), 2u * info.dwNumberOfProcessors);

    pool.Start();
    pool.Start();  // second start does nothing
    EXPECT_TRUE(pool.IsStarted());
    EXPECT_EQ(pool.created, static_cast<int>(pool.GetWorkerCount()));

    pool.Stop();  // returns only after every worker thread has ended
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_EQ(pool.destroyed, pool.created.load());

    pool.Start();  // a stopped pool can start again
    // Restarting creates a whole new set of workers, so the created count doubles.
    EXPECT_EQ(pool.created, 2 * static_cast<int>(pool.GetWorkerCount()));
    pool.Stop();
    EXPECT_EQ(pool.destroyed, pool.created.load());
}

TEST(IOPoolTest, WithoutPortNothingReachesTheSystem) {
    // This pool is never started and so has no port. Post and Associate both fail.
    CIOPool pool(1);
    OVERLAPPED overlapped = {};
    EXPECT_FALSE(pool.Post(1, 0, &overlapped));
    EXPECT_EQ(pool.Associate(INVALID_HANDLE_VALUE, 1), nullptr);
    ULONG_PTR key = 7;
    DWORD bytes = 0;
    OVERLAPPED* out = nullptr;
    DWORD error = 0;
    EXPECT_FALSE(pool.GetStatus(&key, &bytes, &out, &error));
    // GetStatus leaves its outputs untouched when it fails, which key keeping its value 7 shows.
    EXPECT_EQ(key, 7u);
}

TEST(IOPoolTest, ProcessPoolIsOneStartedPool) {
    OrvelSocket::IIOPool* pool = OrvelSocket::GetProcessIOPool();
    ASSERT_NE(pool, nullptr);
    // Repeated calls hand back the same pool, and it is already started.
    EXPECT_EQ(pool, OrvelSocket::GetProcessIOPool());
    EXPECT_TRUE(static_cast<CIOPool*>(pool)->IsStarted());
}

}  // namespace
