#include "server/body_budget.h"

#include <malloc.h>

#include <algorithm>

namespace korvelServe::http {

BodyAccount::~BodyAccount() { budget_->close(*this); }

void BodyAccount::on_grant(std::function<void()> granted) {
  std::lock_guard lock(budget_->mutex_);
  granted_ = std::move(granted);
}

std::size_t BodyAccount::reserved() const {
  std::lock_guard lock(budget_->mutex_);
  return reserved_;
}

bool BodyAccount::reserve(std::size_t bytes) {
  return settle_to([bytes](std::size_t reserved) { return reserved + bytes; }).asked == 0;
}

std::size_t BodyAccount::settle(std::size_t wanted) {
  return settle_to([wanted](std::size_t) { return wanted; }).reserved;
}

// wanted_of: the reservation wanted, given the one now; under the lock, so that no release from
// another thread comes between.
template <class WantedOf>
BodyAccount::Settled BodyAccount::settle_to(WantedOf wanted_of) {
  BodyBudget::After after;
  Settled settled;
  {
    std::lock_guard lock(budget_->mutex_);
    std::size_t wanted = wanted_of(reserved_);
    if (wanted == reserved_ && asked_ == 0) return {reserved_, 0};
    if (wanted <= reserved_) {
      budget_->stop_waiting(*this);
      budget_->give_back(*this, reserved_ - wanted);
    } else {
      asked_ = wanted - reserved_;
      auto& waiting = budget_->waiting_;
      if (std::find(waiting.begin(), waiting.end(), this) == waiting.end()) waiting.push_back(this);
    }
    after = budget_->grant_waiting(this);
    settled = {reserved_, asked_};
  }
  budget_->run(std::move(after));
  return settled;
}

void BodyAccount::cancel() {
  BodyBudget::After after;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->stop_waiting(*this);
    after = budget_->grant_waiting(nullptr);
  }
  budget_->run(std::move(after));
}

void BodyAccount::release(std::size_t bytes) {
  BodyBudget::After after;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->give_back(*this, bytes);
    after = budget_->grant_waiting(nullptr);
  }
  budget_->run(std::move(after));
}

bool BodyAccount::hold(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  if (budget_->fit(*this, bytes) != BodyBudget::Fit::fits) return false;
  budget_->count_held(*this, bytes, true);
  return true;
}

void BodyAccount::let_go(std::size_t bytes) {
  BodyBudget::After after;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->count_held(*this, std::min(bytes, held_), false);
    after = budget_->grant_waiting(nullptr);
  }
  budget_->run(std::move(after));
}

std::shared_ptr<void> lease_reserved(std::shared_ptr<BodyAccount> account, std::size_t bytes) {
  return {nullptr, [account = std::move(account), bytes](void*) { account->release(bytes); }};
}

BodyBudget::BodyBudget(Shape shape, std::function<void()> return_freed_memory)
    : shape_(shape),
      others_most_(std::max(shape.bytes / 2, shape.largest_ask)),
      each_other_most_(std::max(shape.bytes / 4, shape.largest_ask)),
      return_freed_memory_(std::move(return_freed_memory)) {}

std::shared_ptr<BodyAccount> BodyBudget::open(unsigned user, bool other_user) {
  {
    std::lock_guard lock(mutex_);
    User& u = users_[user];
    u.other = other_user;
    ++u.accounts;
    ++accounts_;
    peak_load_ = std::max(peak_load_, load());
  }
  return std::make_shared<BodyAccount>(shared_from_this(), user);
}

std::size_t BodyBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t BodyBudget::load() const { return reserved_ + accounts_ * shape_.per_connection; }

void BodyBudget::return_freed_memory_to_system() { ::malloc_trim(0); }

BodyBudget::Fit BodyBudget::fit(const BodyAccount& account, std::size_t bytes) const {
  if (bytes > shape_.bytes - std::min(shape_.bytes, reserved_)) return Fit::past_budget;
  const User& user = users_.at(account.user_);
  if (user.other && (others_reserved_ + bytes > others_most_ || user.reserved + bytes > each_other_most_))
    return Fit::past_share;
  return Fit::fits;
}

bool BodyBudget::takes_turn_before(const BodyAccount& a, const BodyAccount& b) const {
  std::size_t user_a = users_.at(a.user_).reserved;
  std::size_t user_b = users_.at(b.user_).reserved;
  return user_a != user_b ? user_a < user_b : a.reserved_ < b.reserved_;
}

void BodyBudget::take(BodyAccount& account, std::size_t bytes) {
  User& user = users_.at(account.user_);
  account.reserved_ += bytes;
  user.reserved += bytes;
  reserved_ += bytes;
  if (user.other) others_reserved_ += bytes;
}

void BodyBudget::give_back(BodyAccount& account, std::size_t bytes) {
  bytes = std::min(bytes, account.reserved_);
  User& user = users_.at(account.user_);
  account.reserved_ -= bytes;
  user.reserved -= bytes;
  reserved_ -= bytes;
  if (user.other) others_reserved_ -= bytes;
}

void BodyBudget::count_held(BodyAccount& account, std::size_t bytes, bool held) {
  User& user = users_.at(account.user_);
  auto apply = [&](std::size_t& count) { count = held ? count + bytes : count - bytes; };
  apply(account.held_);
  apply(user.reserved);
  apply(reserved_);
  if (user.other) apply(others_reserved_);
}

void BodyBudget::stop_waiting(BodyAccount& account) {
  account.asked_ = 0;
  waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &account), waiting_.end());
}

void BodyBudget::close(BodyAccount& account) {
  After after;
  {
    std::lock_guard lock(mutex_);
    stop_waiting(account);
    give_back(account, account.reserved_);
    count_held(account, account.held_, false);
    auto it = users_.find(account.user_);
    if (--it->second.accounts == 0) users_.erase(it);
    --accounts_;
    after = grant_waiting(nullptr);
  }
  run(std::move(after));
}

// An ask that does not fit the budget keeps every later turn waiting, so that small asks never
// pass a large one for good; one past its user's share waits for that share alone.
BodyBudget::After BodyBudget::grant_waiting(const BodyAccount* asking) {
  After after;
  std::vector<BodyAccount*> past_share;
  for (;;) {
    BodyAccount* next = nullptr;
    for (BodyAccount* account : waiting_)
      if (std::find(past_share.begin(), past_share.end(), account) == past_share.end() &&
          (!next || takes_turn_before(*account, *next)))
        next = account;
    if (!next) break;
    Fit verdict = fit(*next, next->asked_);
    if (verdict == Fit::past_budget) break;
    if (verdict == Fit::past_share) {
      past_share.push_back(next);
      continue;
    }
    take(*next, next->asked_);
    stop_waiting(*next);
    if (next != asking && next->granted_) after.granted.push_back(next->granted_);
  }
  // And once more when nothing is left, for what the last part of a flood freed.
  peak_load_ = std::max(peak_load_, load());
  if (peak_load_ - load() >= shape_.bytes / 8 || (load() == 0 && flood_tail_)) {
    after.return_memory = true;
    flood_tail_ = load() > 0;
    peak_load_ = load();
  }
  return after;
}

void BodyBudget::run(After after) const {
  for (auto& granted : after.granted) granted();
  if (after.return_memory && return_freed_memory_) return_freed_memory_();
}

}  // namespace korvelServe::http
