// The request heads a connection holds past their decode (and the streams they open), counted in
// the process's budget with bodies: what passes the little each connection holds unasked
// (kHeadFloor) is held in its user's share, at once or not at all, so that a head that does not
// fit is refused rather than kept.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "server/body_budget.h"

namespace korvelServe::http {

// One connection's heads; safe from any thread. The budget is asked in steps, so that its lock
// is taken seldom.
class HeldHeads {
 public:
  explicit HeldHeads(std::shared_ptr<BodyAccount> account) : account_(std::move(account)) {}
  ~HeldHeads();
  HeldHeads(const HeldHeads&) = delete;
  HeldHeads& operator=(const HeldHeads&) = delete;

  // False, and nothing held, when the budget has no room for `bytes` more now.
  bool hold(std::size_t bytes);
  void let_go(std::size_t bytes);

 private:
  static std::size_t charge_for(std::size_t held);

  std::shared_ptr<BodyAccount> account_;
  std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t charged_ = 0;  // held in the budget
};

// One head's part of its connection's, let go when the last copy is dropped, on any thread.
class HeadHold {
 public:
  explicit HeadHold(std::shared_ptr<HeldHeads> heads) : heads_(std::move(heads)) {}
  ~HeadHold() { heads_->let_go(bytes_); }
  HeadHold(const HeadHold&) = delete;
  HeadHold& operator=(const HeadHold&) = delete;

  // On the connection's thread, before the head is handed on.
  bool grow(std::size_t bytes);

 private:
  std::shared_ptr<HeldHeads> heads_;
  std::size_t bytes_ = 0;
};

}  // namespace korvelServe::http
