#include "server/body_budget.h"

#include <malloc.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

namespace korvelServe::http {

namespace {

// One change to a count kept at each level a fit judges: the connection's, its user's, the
// budget's and, for another user, the other users' together.
void adjust(std::initializer_list<std::size_t*> counts, std::size_t bytes, bool more) {
  for (std::size_t* count : counts) *count = more ? *count + bytes : *count - bytes;
}

}  // namespace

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
// another thread comes between. Every change settles the turns, so asking again for what is
// asked already changes nothing.
template <class WantedOf>
BodyAccount::Settled BodyAccount::settle_to(WantedOf wanted_of) {
  BodyBudget::After after;
  Settled settled;
  {
    std::lock_guard lock(budget_->mutex_);
    std::size_t wanted = wanted_of(reserved_);
    if (wanted == reserved_ + asked_) return {reserved_, asked_};
    if (wanted <= reserved_) {
      budget_->stop_waiting(*this);
      budget_->give_back(*this, reserved_ - wanted);
    } else {
      budget_->ask(*this, wanted - reserved_);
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

// Never into the room kept for a connection to complete: a head is let go only once its stream
// ends, and its stream may be waiting for that very room.
bool BodyAccount::hold(std::size_t bytes) { return hold(bytes, false); }

bool BodyAccount::hold_to_finish(std::size_t bytes) { return hold(bytes, true); }

bool BodyAccount::hold(std::size_t bytes, bool finishing) {
  const auto counting = finishing ? BodyBudget::Counting::let_in : BodyBudget::Counting::all;
  std::lock_guard lock(budget_->mutex_);
  if (budget_->fit_with_progress(*this, bytes, reserved_, counting) != BodyBudget::Fit::fits) return false;
  budget_->count_held(*this, bytes, true);
  return true;
}

bool BodyAccount::mark_request(std::size_t bytes, bool asks) {
  std::lock_guard lock(budget_->mutex_);
  if (asks && !budget_->leaves_room_for_bodies(*this, bytes)) return false;
  budget_->count_requests(*this, bytes, true);
  return true;
}

void BodyAccount::unmark_request(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  budget_->count_requests(*this, std::min(bytes, requests_), false);
}

void BodyAccount::let_go(std::size_t bytes) {
  BodyBudget::After after;
  {
    std::lock_guard lock(budget_->mutex_);
    budget_->count_owed(*this, std::min(bytes, owed_), false);
    budget_->count_held(*this, std::min(bytes, held_), false);
    after = budget_->grant_waiting(nullptr);
  }
  budget_->run(std::move(after));
}

void BodyAccount::hold_anyway(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  budget_->count_held(*this, bytes, true);
  budget_->count_owed(*this, bytes, true);
}

// What is owed is counted already: it fits as hold would let it in when all that is counted does.
bool BodyAccount::settled() {
  std::lock_guard lock(budget_->mutex_);
  if (owed_ == 0) return true;
  if (budget_->fit_with_progress(*this, 0, reserved_, BodyBudget::Counting::all) != BodyBudget::Fit::fits) return false;
  budget_->count_owed(*this, owed_, false);
  return true;
}

// Never past an ask that waits, so that it cannot pass its own connection's turn, and only as a
// grant would be made, so that it takes no room kept for a connection to complete.
bool BodyAccount::take(std::size_t bytes) {
  std::lock_guard lock(budget_->mutex_);
  if (asked_ || budget_->fit_with_progress(*this, bytes, reserved_ + bytes) != BodyBudget::Fit::fits) return false;
  budget_->add_reserved(*this, bytes);
  return true;
}

BodyBudget::BodyBudget(Shape shape, std::function<void()> return_freed_memory)
    : shape_(shape),
      others_(other_users_share(other_users_part(shape.bytes), shape.largest_ask)),
      return_freed_memory_(std::move(return_freed_memory)) {}

std::shared_ptr<BodyAccount> BodyBudget::open(unsigned user, bool other_user) {
  {
    std::lock_guard lock(mutex_);
    User& u = users_[user];
    u.other = other_user;
    ++u.accounts;
    ++accounts_;
    see_peak();
  }
  return std::make_shared<BodyAccount>(shared_from_this(), user);
}

std::size_t BodyBudget::reserved() const {
  std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t BodyBudget::let_in() const {
  std::lock_guard lock(mutex_);
  return reserved_ - owed_;
}

std::size_t BodyBudget::load() const { return reserved_ + accounts_ * shape_.per_connection; }

// Wherever the load rises, so that the peak is the one every kind of holding made, a head's or
// an answer's as well as a grant's.
void BodyBudget::see_peak() { peak_load_ = std::max(peak_load_, load()); }

// Whatever lowers the load then grants the waiting asks, so the fall is judged there, once the
// grants are made: from the peak by an eighth of the budget, and once more when nothing is left,
// for what the last part of a flood freed.
bool BodyBudget::load_fell() {
  const std::size_t now = load();
  if (peak_load_ - now < shape_.bytes / 8 && !(now == 0 && flood_tail_)) return false;
  flood_tail_ = now > 0;
  peak_load_ = now;
  return true;
}

void BodyBudget::return_freed_memory_to_system() { ::malloc_trim(0); }

namespace {
std::size_t largest_of(const std::multiset<std::size_t>& holdings) { return holdings.empty() ? 0 : *holdings.rbegin(); }
}  // namespace

// Only holdings past nothing are kept: they are what the room is kept for.
void BodyBudget::count_holding(User& user, std::size_t holding, bool counted) {
  if (holding == 0) return;
  auto apply = [&](std::multiset<std::size_t>& holdings) {
    if (counted)
      holdings.insert(holding);
    else
      holdings.erase(holdings.find(holding));
  };
  apply(holdings_);
  if (!user.other) return;
  apply(others_holdings_);
  apply(user.holdings);
}

BodyBudget::Used BodyBudget::used(const User& user, Counting counting) const {
  if (counting == Counting::all) return {reserved_, others_reserved_, user.reserved};
  return {reserved_ - owed_, others_reserved_ - others_owed_, user.reserved - user.owed};
}

BodyBudget::Fit BodyBudget::fit(const BodyAccount& account, std::size_t bytes, Counting counting) const {
  const User& user = users_.at(account.user_);
  const Used now = used(user, counting);
  if (now.all > shape_.bytes || bytes > shape_.bytes - now.all) return Fit::past_budget;
  if (user.other && (now.others + bytes > others_.together || now.user + bytes > others_.each)) return Fit::past_share;
  return Fit::fits;
}

// `used` of `most` held and `bytes` more, which raise one connection's reservation to `holding`:
// whether the one that then holds most can still come to largest_ask.
bool BodyBudget::leaves_room(std::size_t most, std::size_t used, const std::multiset<std::size_t>& holdings,
                             std::size_t holding, std::size_t bytes) const {
  std::size_t largest = std::max(largest_of(holdings), holding);
  std::size_t short_of = shape_.largest_ask - std::min(shape_.largest_ask, largest);
  return most - std::min(most, used + bytes) >= short_of;
}

BodyBudget::Fit BodyBudget::fit_with_progress(const BodyAccount& account, std::size_t bytes, std::size_t holding,
                                              Counting counting) const {
  Fit verdict = fit(account, bytes, counting);
  if (verdict != Fit::fits) return verdict;
  const User& user = users_.at(account.user_);
  const Used now = used(user, counting);
  if (!leaves_room(shape_.bytes, now.all, holdings_, holding, bytes)) return Fit::past_budget;
  if (user.other && (!leaves_room(others_.together, now.others, others_holdings_, holding, bytes) ||
                     !leaves_room(others_.each, now.user, user.holdings, holding, bytes)))
    return Fit::past_share;
  return Fit::fits;
}

// The rest of the memory (a connection's library state, answers) is what it is; of what it leaves,
// the bodies keep half, and at least one connection's most. Of the user's part each of its
// connections has an equal share, so that the streams one connection keeps waiting for its turn
// leave the others room for theirs, and none waits in a line longer than its turns can serve.
bool BodyBudget::leaves_room_for_bodies(const BodyAccount& account, std::size_t bytes) const {
  auto room = [&](std::size_t most, std::size_t held, std::size_t requests) {
    const std::size_t left = most - std::min(most, held - std::min(held, requests));
    return left - std::min(left, std::max(shape_.largest_ask, left / 2));
  };
  auto fits = [&](std::size_t requests, std::size_t room) { return requests + bytes <= room; };
  const User& user = users_.at(account.user_);
  const std::size_t users_room =
      user.other ? room(others_.each, user.held, user.requests) : room(shape_.bytes, user.held, user.requests);
  return fits(requests_, room(shape_.bytes, held_, requests_)) && fits(user.requests, users_room) &&
         fits(account.requests_, users_room / std::max<std::size_t>(user.accounts, 1)) &&
         (!user.other || fits(others_requests_, room(others_.together, others_held_, others_requests_)));
}

// Only where nothing else can bring room back: the connection holding most of the whole budget,
// or of a share that stops its user's turn (the user's first ask past its quarter, or the other
// users' half full), while it is short of a whole connection's most.
BodyAccount* BodyBudget::closest_to_done(bool others_may) const {
  BodyAccount* closest = nullptr;
  for (const auto& [id, user] : users_) {
    if (user.waiting.empty()) continue;
    BodyAccount* candidate = user.waiting.rbegin()->second;
    const std::size_t holding = candidate->reserved_;
    if (holding >= shape_.largest_ask || (closest && holding <= closest->reserved_)) continue;
    const bool holds_most = holding == largest_of(holdings_) ||
                            (user.other && !others_may && holding == largest_of(others_holdings_)) ||
                            (user.other && !user.turn && holding == largest_of(user.holdings));
    if (holds_most && fit_with_progress(*candidate, candidate->asked_, holding + candidate->asked_) == Fit::fits)
      closest = candidate;
  }
  return closest;
}

// A user waits apart while its first ask is past its quarter: that ask waits for the share, and
// the user's later asks behind it.
template <class Change>
void BodyBudget::change(BodyAccount& account, Change change) {
  User& user = users_.at(account.user_);
  Turns& turns = turns_of(user);
  if (user.turn) turns.erase(*user.turn);
  user.turn.reset();
  if (account.asked_) user.waiting.erase(Place{account.reserved_, account.waiting_since_});
  const std::size_t holding = account.reserved_;
  change(user);
  see_peak();
  if (account.reserved_ != holding) {
    count_holding(user, holding, false);
    count_holding(user, account.reserved_, true);
  }
  if (account.asked_) user.waiting.emplace(Place{account.reserved_, account.waiting_since_}, &account);
  if (user.waiting.empty()) return;
  auto [place, first] = *user.waiting.begin();
  if (user.other && used(user, Counting::let_in).user + first->asked_ > others_.each) return;
  user.turn = Turn{user.reserved, place.first, place.second};
  turns.emplace(*user.turn, first);
}

BodyAccount* BodyBudget::next_in_turn(bool others_may) const {
  const bool own = !own_turns_.empty();
  const bool other = others_may && !other_turns_.empty();
  if (own && other)
    return (other_turns_.begin()->first < own_turns_.begin()->first ? other_turns_ : own_turns_).begin()->second;
  if (own) return own_turns_.begin()->second;
  return other ? other_turns_.begin()->second : nullptr;
}

// An ask asked again keeps its place.
void BodyBudget::ask(BodyAccount& account, std::size_t bytes) {
  change(account, [&](User&) {
    if (account.asked_ == 0) account.waiting_since_ = ++asks_;
    account.asked_ = bytes;
  });
}

void BodyBudget::grant(BodyAccount& account) { add_reserved(account, account.asked_); }

void BodyBudget::add_reserved(BodyAccount& account, std::size_t bytes) {
  change(account, [&](User& user) {
    account.asked_ = 0;
    account.reserved_ += bytes;
    user.reserved += bytes;
    reserved_ += bytes;
    if (user.other) others_reserved_ += bytes;
  });
}

void BodyBudget::give_back(BodyAccount& account, std::size_t bytes) {
  bytes = std::min(bytes, account.reserved_);
  if (bytes == 0) return;
  change(account, [&](User& user) {
    account.reserved_ -= bytes;
    user.reserved -= bytes;
    reserved_ -= bytes;
    if (user.other) others_reserved_ -= bytes;
  });
}

// A hold counts in the user's holding, so it moves the user's turn as a reservation does.
void BodyBudget::count_held(BodyAccount& account, std::size_t bytes, bool held) {
  if (bytes == 0) return;
  change(account, [&](User& user) {
    adjust({&account.held_, &user.held, &held_, &user.reserved, &reserved_}, bytes, held);
    if (user.other) adjust({&others_held_, &others_reserved_}, bytes, held);
  });
}

void BodyBudget::count_requests(BodyAccount& account, std::size_t bytes, bool marked) {
  User& user = users_.at(account.user_);
  adjust({&account.requests_, &user.requests, &requests_}, bytes, marked);
  if (user.other) adjust({&others_requests_}, bytes, marked);
}

// Owed bytes are of the held ones, so they move no turn of their own.
void BodyBudget::count_owed(BodyAccount& account, std::size_t bytes, bool owed) {
  User& user = users_.at(account.user_);
  adjust({&account.owed_, &user.owed, &owed_}, bytes, owed);
  if (user.other) adjust({&others_owed_}, bytes, owed);
}

void BodyBudget::stop_waiting(BodyAccount& account) {
  if (account.asked_) change(account, [&](User&) { account.asked_ = 0; });
}

void BodyBudget::close(BodyAccount& account) {
  After after;
  {
    std::lock_guard lock(mutex_);
    stop_waiting(account);
    give_back(account, account.reserved_);
    count_owed(account, account.owed_, false);
    count_requests(account, account.requests_, false);
    count_held(account, account.held_, false);
    auto it = users_.find(account.user_);
    if (--it->second.accounts == 0) users_.erase(it);
    --accounts_;
    after = grant_waiting(nullptr);
  }
  run(std::move(after));
}

// An ask that does not fit the budget keeps every later turn waiting, so that small asks never
// pass a large one for good; one past the half of all other users keeps every other user's
// later asks waiting for that half, while the service's own user goes on. Whenever the turns
// stop, the waiting connection holding most may still go (closest_to_done).
BodyBudget::After BodyBudget::grant_waiting(const BodyAccount* asking) {
  After after;
  bool others_may = true;
  for (;;) {
    BodyAccount* next = next_in_turn(others_may);
    Fit verdict = next ? fit_with_progress(*next, next->asked_, next->reserved_ + next->asked_) : Fit::past_budget;
    if (verdict == Fit::past_share) {
      others_may = false;
      continue;
    }
    if (verdict != Fit::fits) next = closest_to_done(others_may);
    if (!next) break;
    grant(*next);
    if (next != asking && next->granted_) after.granted.push_back(next->granted_);
  }
  after.return_memory = load_fell();
  return after;
}

void BodyBudget::run(After after) const {
  for (auto& granted : after.granted) granted();
  if (after.return_memory && return_freed_memory_) return_freed_memory_();
}

}  // namespace korvelServe::http
