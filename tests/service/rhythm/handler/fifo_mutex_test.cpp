#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "handler/rhythm/fifo_mutex.h"

namespace {

using korvelServe::handler::ryhthm::FifoMutex;

// Waiters queue up one after the other behind a held mutex; each unlock passes it to the
// oldest, so they get it in the order they came.
TEST(FifoMutex, WaitersGetTheMutexInArrivalOrder) {
    FifoMutex mutex;
    mutex.lock();
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        std::atomic_bool arriving{false};
        waiters.emplace_back([&, i] {
            arriving.store(true);
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        while (!arriving.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it is now queued in lock()
    }
    mutex.unlock();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoMutex, ManyThreadsExcludeEachOther) {
    FifoMutex mutex;
    int inside = 0, most_inside = 0, total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                std::lock_guard lock(mutex);
                most_inside = std::max(most_inside, ++inside);
                ++total;
                --inside;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(total, 16 * 500);
}

}  // namespace
