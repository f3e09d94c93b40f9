// A connection's deadline, moved forward cheaply on every step: the timer is only re-armed
// when it fires early or must fire sooner, not once per request.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace korvelServe::http {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Sets the deadline `after` from now; once it passes, (owner->*expired)() runs on the executor.
  template <class Owner>
  void expire_after(Clock::duration after, const std::shared_ptr<Owner>& owner, void (Owner::*expired)()) {
    expire_at(Clock::now() + after, owner, expired);
  }

  template <class Owner>
  void expire_at(Clock::time_point at, const std::shared_ptr<Owner>& owner, void (Owner::*expired)()) {
    at_ = at;
    if (at_ != Clock::time_point::max() && (!armed_ || timer_.expiry() > at_)) arm(owner, expired);
  }

  // No deadline until the next expire_after (a handler is working on the request).
  void clear() { at_ = Clock::time_point::max(); }
  void cancel() {
    ++generation_;
    armed_ = false;
    timer_.cancel();
  }

 private:
  template <class Owner>
  void arm(const std::shared_ptr<Owner>& owner, void (Owner::*expired)()) {
    armed_ = true;
    unsigned generation = ++generation_;
    timer_.expires_at(at_);
    timer_.async_wait([this, weak = std::weak_ptr<Owner>(owner), expired, generation](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || generation != generation_) return;
      armed_ = false;
      if (Clock::now() >= at_)
        ((*self).*expired)();
      else if (at_ != Clock::time_point::max())
        arm(self, expired);
    });
  }

  boost::asio::steady_timer timer_;
  Clock::time_point at_ = Clock::time_point::max();
  bool armed_ = false;
  unsigned generation_ = 0;
};

}  // namespace korvelServe::http
