// The handle of one lighting run on the blocking pool: a start gate, so a run cancelled
// before it began never begins, and a completion latch that stops wait on: it opens once the
// body has ended, its keyboard let go and any clearing frames asked of it sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvelServe::handler::ryhthm {

class RunHandle {
 public:
  // On the pool thread, before the run: false when the run was cancelled first.
  bool begin() {
    std::lock_guard lock(mutex_);
    if (state_ == State::cancelled) return false;
    state_ = State::running;
    return true;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    state_ = State::finished;
    changed_.notify_all();
  }
  // Keeps a run that has not begun from beginning; a running one goes on. True when it had
  // not begun: it never will, though its body may still have to end (and send what a stop
  // asked of it).
  bool cancel() {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return state_ == State::cancelled;
    state_ = State::cancelled;
    return true;
  }
  // True when the run's body has ended by the deadline. Any number of requests may wait at once.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return state_ == State::finished; });
  }

 private:
  enum class State { waiting, running, cancelled, finished };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
};

}  // namespace korvelServe::handler::ryhthm
