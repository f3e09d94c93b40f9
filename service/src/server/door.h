// How threads outside the runtime (the handlers' pool, whoever grants a connection's budget)
// bring work to its contexts and reactors: only while they are there. The runtime shuts the door
// before it lets them go, once whoever is bringing something is through.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvelServe::runtime {

// Lock-free: every answer from the pool passes, so a mutex here would be one more lock all
// connections share.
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
    std::uint64_t state = state_.fetch_or(kShut) | kShut;
    while (state != kShut) {
      state_.wait(state);
      state = state_.load();
    }
  }

 private:
  // The top bit says shut; the rest counts the passes under way.
  static constexpr std::uint64_t kShut = std::uint64_t{1} << 63;

  struct Leaving {
    Door& door;
    ~Leaving() { door.leave(); }
  };

  bool enter() {
    if ((state_.fetch_add(1) & kShut) == 0) return true;
    leave();
    return false;
  }
  void leave() {
    if (state_.fetch_sub(1) - 1 == kShut) state_.notify_all();
  }

  std::atomic<std::uint64_t> state_{0};
};

}  // namespace korvelServe::runtime
