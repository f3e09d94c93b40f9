// How threads outside the runtime (the handlers' pool, whoever grants a connection's budget)
// bring work to its contexts and reactors: only while they are there. The runtime shuts the door
// before it lets them go, once whoever is bringing something is through.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace korvelServe::runtime {

class Door {
 public:
  // Runs bring while the door is open, else nothing. It may pass again from within.
  template <class Bring>
  void pass(Bring&& bring) {
    if (!enter()) return;
    Leaving leaving{*this};
    bring();
  }

  // Keeps every later pass out; returns once none is under way.
  void shut() {
    std::unique_lock lock(mutex_);
    open_ = false;
    through_.wait(lock, [this] { return passing_ == 0; });
  }

 private:
  struct Leaving {
    Door& door;
    ~Leaving() { door.leave(); }
  };

  bool enter() {
    std::lock_guard lock(mutex_);
    if (open_) ++passing_;
    return open_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--passing_ == 0) through_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable through_;
  bool open_ = true;
  std::size_t passing_ = 0;
};

}  // namespace korvelServe::runtime
