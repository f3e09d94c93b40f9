// Threads for work that blocks (SDK calls, child processes), kept off the I/O threads. The
// pool grows on demand up to its bound, queues a bounded number of bodies beyond it, and lets
// threads that stayed idle for a while go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace korvelServe::runtime {

// Set once nobody waits for a body's result any more: a queued body so marked never runs.
using Abandoned = std::shared_ptr<const std::atomic_bool>;

class BlockingPool {
 public:
  static constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();

  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds idle_exit = std::chrono::seconds(10),
                        std::size_t max_queued = kUnboundedQueue);
  ~BlockingPool();  // waits for every queued and running body
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False, and body dropped, when the queue is full even after the abandoned bodies left it.
  bool spawn(std::function<void()> body, Abandoned abandoned = {});
  std::size_t thread_count() const;

 private:
  struct Queued {
    std::function<void()> body;
    Abandoned abandoned;
    bool is_abandoned() const { return abandoned && abandoned->load(); }
  };
  // Shared with the threads, so a thread that has just announced its end never touches a
  // destroyed pool.
  struct State {
    std::size_t max_threads;
    std::size_t max_queued;
    std::chrono::milliseconds idle_exit;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<Queued> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);
  // Bodies beyond what idle or new threads take at once; abandoned ones are dropped first.
  static bool has_room(State& state);

  std::shared_ptr<State> state_;
};

// The pool the request handlers run on; it lives until the process ends.
BlockingPool& blocking_pool();
// The pool lighting runs live on, for their whole length: never the handlers' pool, so runs
// cannot keep a request from being answered.
BlockingPool& lighting_pool();

// Runs body on the handlers' pool. Safe from any thread; false when the pool is full.
inline bool spawn_blocking(std::function<void()> body, Abandoned abandoned = {}) {
  return blocking_pool().spawn(std::move(body), std::move(abandoned));
}

}  // namespace korvelServe::runtime
