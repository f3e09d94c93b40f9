#include "server/blocking_pool.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace korvelServe::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::spawn(std::function<void()> body) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(body));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->max_threads) {
    state_->wake.notify_one();
    return;
  }
  ++state_->threads;
  try {
    std::thread([state = state_] { work(state); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the body waits in the queue for a running thread.
    --state_->threads;
    std::fprintf(stderr, "blocking pool cannot start a thread: %s\n", e.what());
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queue.empty()) {
      if (state->stopping) break;
      ++state->idle;
      bool woken = state->wake.wait_for(lock, state->idle_exit, [&] { return !state->queue.empty() || state->stopping; });
      --state->idle;
      if (!woken) break;
      continue;
    }
    auto body = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "blocking body failed: %s\n", e.what());
    }
    body = nullptr;
    lock.lock();
  }
  if (--state->threads == 0) state->drained.notify_all();
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace korvelServe::runtime
