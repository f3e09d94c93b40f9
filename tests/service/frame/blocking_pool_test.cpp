#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "server/blocking_pool.h"

namespace korvelServe::runtime {
namespace {

using namespace std::chrono_literals;

// A gate the bodies wait on, with a deadline so a broken pool fails instead of hanging.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return open; });
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(BlockingPool, GrowsSoBlockedBodiesNeverStallNewOnes) {
  BlockingPool pool(64);
  Gate gate;
  for (int i = 0; i < 20; ++i) pool.spawn([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_for_waiting(20));
  std::promise<void> ran;
  pool.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  gate.release();
}

TEST(BlockingPool, QueuesBeyondItsBoundAndRunsEverything) {
  std::atomic<int> done{0};
  Gate gate;
  {
    BlockingPool pool(2);
    for (int i = 0; i < 10; ++i) pool.spawn([&] {
        gate.pass();
        ++done;
      });
    ASSERT_TRUE(gate.wait_for_waiting(2));
    EXPECT_LE(pool.thread_count(), 2u);
    gate.release();
  }  // the destructor waits for the queue
  EXPECT_EQ(done.load(), 10);
}

TEST(BlockingPool, IdleThreadsLeaveAndABodyThatThrowsEndsOnlyItself) {
  BlockingPool pool(4, 20ms);
  std::promise<void> after;
  pool.spawn([] { throw std::runtime_error("body failure"); });
  pool.spawn([&] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace korvelServe::runtime
