#include "server/ledger.h"

#include "server/limits.h"

namespace korvelServe::http {

namespace {
constexpr std::size_t kStep = 4 * 1024;
}  // namespace

ConnectionMemory::~ConnectionMemory() { account_->let_go(charged_); }

std::size_t ConnectionMemory::charge_for(std::size_t held) {
  if (held <= kConnectionMemoryFloor) return 0;
  return (held - kConnectionMemoryFloor + kStep - 1) / kStep * kStep;
}

bool ConnectionMemory::take(std::size_t bytes) { return charge(bytes, false); }

void ConnectionMemory::count(std::size_t bytes) { charge(bytes, true); }

bool ConnectionMemory::charge(std::size_t bytes, bool always) {
  std::lock_guard lock(mutex_);
  std::size_t wanted = charge_for(held_ + bytes);
  if (wanted > charged_) {
    const std::size_t more = wanted - charged_;
    if (!account_->hold(more)) {
      if (!always) return false;
      account_->hold_anyway(more);
      forced_ += more;
    }
    charged_ = wanted;
  }
  held_ += bytes;
  return true;
}

bool ConnectionMemory::overdrawn() const {
  std::lock_guard lock(mutex_);
  return forced_ > 0;
}

// A step more than needed stays held, so that memory coming and going at a step's edge does not
// ask the budget each time.
void ConnectionMemory::give_back(std::size_t bytes) {
  std::size_t freed = 0;
  bool overdrawn = false;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    std::size_t needed = charge_for(held_);
    if (held_ == 0 || charged_ > needed + kStep) freed = charged_ - needed;
    charged_ -= freed;
    forced_ -= std::min(forced_, freed);
    overdrawn = forced_ > 0;
  }
  if (freed > 0) account_->let_go(freed);
  if (overdrawn) settle_forced();
}

// What was counted past the budget's room is asked for again once memory is freed: the
// connection is overdrawn only while the budget still has no room for what it holds.
void ConnectionMemory::settle_forced() {
  std::lock_guard lock(mutex_);
  if (forced_ == 0) return;
  account_->let_go(forced_);
  if (account_->hold(forced_))
    forced_ = 0;
  else
    account_->hold_anyway(forced_);
}

bool AnswerCharge::take(std::size_t bytes, Charge& body_room, std::shared_ptr<ConnectionMemory> memory) {
  reset();
  Charge past_it(std::move(memory));
  if (!past_it.grow(bytes - std::min(bytes, body_room.bytes()))) return false;
  body_room.shrink_to(bytes);
  body_room_ = std::move(body_room);
  past_it_ = std::move(past_it);
  return true;
}

void AnswerCharge::reset() {
  body_room_.reset();
  past_it_.reset();
}

}  // namespace korvelServe::http
