#include "server/blocking_pool.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

namespace korvelServe::runtime {

namespace {

// Threads enough for the handlers that wait on the SDK or a child at once; beyond them a
// request waits in the queue, and beyond that it is refused rather than left to pile up.
constexpr std::size_t kHandlerThreads = 128;
constexpr std::size_t kQueuedHandlers = 1024;
constexpr std::size_t kLightingThreads = 256;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_exit, std::size_t max_queued)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->max_queued = max_queued;
  state_->idle_exit = idle_exit;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

bool BlockingPool::has_room(State& state) {
  auto waiting = [&] {
    std::size_t takers = state.idle + (state.max_threads - std::min(state.threads, state.max_threads));
    return state.queue.size() > takers ? state.queue.size() - takers : 0;
  };
  if (waiting() < state.max_queued) return true;
  std::erase_if(state.queue, [](const Queued& queued) { return queued.is_abandoned(); });
  return waiting() < state.max_queued;
}

bool BlockingPool::spawn(std::function<void()> body, Abandoned abandoned) {
  std::lock_guard lock(state_->mutex);
  if (!has_room(*state_)) return false;
  state_->queue.push_back({std::move(body), std::move(abandoned)});
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->max_threads) {
    state_->wake.notify_one();
    return true;
  }
  ++state_->threads;
  try {
    std::thread([state = state_] { work(state); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: the body waits in the queue for a running thread.
    --state_->threads;
    std::fprintf(stderr, "blocking pool cannot start a thread: %s\n", e.what());
  }
  return true;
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
    Queued queued = std::move(state->queue.front());
    state->queue.pop_front();
    if (queued.is_abandoned()) continue;
    lock.unlock();
    try {
      queued.body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "blocking body failed: %s\n", e.what());
    }
    queued = {};
    lock.lock();
  }
  if (--state->threads == 0) state->drained.notify_all();
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool(kHandlerThreads, std::chrono::seconds(10), kQueuedHandlers);
  return *pool;
}

BlockingPool& lighting_pool() {
  static auto* pool = new BlockingPool(kLightingThreads);
  return *pool;
}

}  // namespace korvelServe::runtime
