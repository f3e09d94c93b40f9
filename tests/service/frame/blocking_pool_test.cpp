#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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
  Gate gate;  // outlives the pool, whose end waits for the bodies still leaving the gate
  BlockingPool pool(64);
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

// Submits gated bodies for the lane until the pool refuses one, or `most` are in; how many went in.
int submit_all(BlockingPool& pool, const Lane& lane, Gate& gate, int most = 1000) {
  int in = 0;
  while (in < most && pool.submit(lane, [&] { gate.pass(); })) ++in;
  return in;
}

// Bodies of one user that take every thread they may leave a thread to another user's body, and
// to a body of another family of the same user.
TEST(BlockingPool, AUsersBodiesLeaveOthersAThreadToRunOn) {
  struct Case {
    const char* name;
    Lane flooding;
    Lane other;
  };
  constexpr Family kSerial{FamilyId::headset_session, 1};
  const Case cases[] = {
      {"another user", {1, {}}, {2, {}}},
      {"another family", {1, kSerial}, {1, {}}},
  };
  for (const auto& c : cases) {
    Gate gate;
    BlockingPool pool(8, 10s, 64, Sharing::by_user);
    EXPECT_GT(submit_all(pool, c.flooding, gate, 40), 0) << c.name;
    ASSERT_TRUE(gate.wait_for_waiting(1)) << c.name;
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit(c.other, [&] { ran.set_value(); })) << c.name;
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready) << c.name;
    gate.release();
  }
}

// A family that runs one body at a time holds one thread while its bodies wait, and its users take
// turns: a second user's bodies do not wait behind all of the first's.
TEST(BlockingPool, ASerialFamilyHoldsOneThreadAndItsUsersTakeTurns) {
  constexpr Family kSerial{FamilyId::headset_session, 1};
  std::mutex mutex;
  std::vector<unsigned> order;
  int running = 0;
  int most_running = 0;
  Gate gate;
  {
    BlockingPool pool(8, 10s, BlockingPool::kUnboundedQueue, Sharing::by_user);
    auto body = [&](unsigned user) {
      return [&, user] {
        {
          std::lock_guard lock(mutex);
          most_running = std::max(most_running, ++running);
          order.push_back(user);
        }
        gate.pass();
        std::lock_guard lock(mutex);
        --running;
      };
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit({1, kSerial}, body(1)));
    ASSERT_TRUE(gate.wait_for_waiting(1));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit({2, kSerial}, body(2)));
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(pool.thread_count(), 1u) << "bodies waiting for their family's turn hold no thread";
    gate.release();
  }
  EXPECT_EQ(most_running, 1);
  ASSERT_EQ(order.size(), 23u);
  const std::vector<unsigned> first_turns(order.begin(), order.begin() + 7);
  EXPECT_EQ(first_turns, (std::vector<unsigned>{1, 2, 1, 2, 1, 2, 1}));
}

// Turns go by when each lane was last served: a lane that arrives while another runs goes before
// that lane's next body, whether that body waited already or came during the run, and whether
// the family or the pool's one thread keeps them one at a time.
TEST(BlockingPool, ALaneThatJustRanWaitsForOneThatArrivedDuringItsRun) {
  struct Case {
    const char* name;
    std::size_t threads;
    Family family;
    bool next_queued_before_the_run;
  };
  constexpr Family kSerial{FamilyId::headset_session, 1};
  const Case cases[] = {
      {"serial family, next body queued before", 8, kSerial, true},
      {"serial family, next body arriving during the run", 8, kSerial, false},
      {"one thread, next body arriving during the run", 1, {}, false},
  };
  for (const auto& c : cases) {
    std::mutex mutex;
    std::vector<unsigned> order;
    Gate gate;
    {
      BlockingPool pool(c.threads, 10s, BlockingPool::kUnboundedQueue, Sharing::by_user);
      auto body = [&](unsigned user) {
        return [&, user] {
          {
            std::lock_guard lock(mutex);
            order.push_back(user);
          }
          gate.pass();
        };
      };
      ASSERT_TRUE(pool.submit({1, c.family}, body(1))) << c.name;
      if (c.next_queued_before_the_run) {
        ASSERT_TRUE(pool.submit({1, c.family}, body(1))) << c.name;
      }
      ASSERT_TRUE(gate.wait_for_waiting(1)) << c.name;
      if (!c.next_queued_before_the_run) {
        ASSERT_TRUE(pool.submit({1, c.family}, body(1))) << c.name;
      }
      ASSERT_TRUE(pool.submit({2, c.family}, body(2))) << c.name;
      gate.release();
    }
    EXPECT_EQ(order, (std::vector<unsigned>{1, 2, 1})) << c.name;
  }
}

// A user whose bodies wait holds at most its share of the queue; the last quarter of the queue
// is for users with fewer than 8 waiting.
TEST(BlockingPool, EachUserQueuesItsShareAndLeavesTheRestToOthers) {
  Gate gate;
  BlockingPool pool(1, 10s, 40, Sharing::by_user);
  ASSERT_TRUE(pool.submit({1, {}}, [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_for_waiting(1));
  struct Case {
    unsigned user;
    int queued;
  };
  const Case cases[] = {{1, 30}, {2, 8}, {3, 2}, {4, 0}};
  for (const auto& c : cases) EXPECT_EQ(submit_all(pool, {c.user, {}}, gate), c.queued) << c.user;
  gate.release();
}

}  // namespace
}  // namespace korvelServe::runtime
