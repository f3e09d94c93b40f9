// A mutex that serves its waiters in arrival order, so a request that waits for the rhythm
// registry is never overtaken by later ones. An unlock hands the mutex straight to the
// oldest waiter and wakes that one only: with hundreds of waiters, waking them all on every
// unlock to find the one whose turn it is costs more than the work they wait for.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace korvelServe::handler::ryhthm {

class FifoMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    if (!held_) {
      held_ = true;
      return;
    }
    Waiter self;
    waiters_.push_back(&self);
    self.turn.wait(guard, [&] { return self.granted; });
  }
  void unlock() {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;  // held_ stays set: the mutex passes to next
    next->turn.notify_one();
  }

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
  };

  std::mutex mutex_;
  std::deque<Waiter*> waiters_;  // each lives on its waiting thread's stack until granted
  bool held_ = false;
};

}  // namespace korvelServe::handler::ryhthm
