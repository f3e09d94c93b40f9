// Threads for work that blocks (SDK calls, child processes, lighting runs), kept off the I/O
// threads. The pool grows on demand up to its bound, queues beyond it, and lets threads that
// stayed idle for a while go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace korvelServe::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512, std::chrono::milliseconds idle_exit = std::chrono::seconds(10));
  ~BlockingPool();  // waits for every queued and running body
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> body);
  std::size_t thread_count() const;

 private:
  // Shared with the threads, so a thread that has just announced its end never touches a
  // destroyed pool.
  struct State {
    std::size_t max_threads;
    std::chrono::milliseconds idle_exit;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

// The service's pool; it lives until the process ends.
BlockingPool& blocking_pool();

// Runs body on the service's blocking pool. Safe from any thread.
inline void spawn_blocking(std::function<void()> body) { blocking_pool().spawn(std::move(body)); }

}  // namespace korvelServe::runtime
