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

bool ConnectionMemory::take(std::size_t bytes) { return charge(bytes, Kind::taken); }

bool ConnectionMemory::Requests::take(std::size_t bytes) { return memory_.charge(bytes, Kind::request); }

void ConnectionMemory::Requests::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(memory_.mutex_);
    memory_.request_bytes_ -= std::min(bytes, memory_.request_bytes_);
  }
  memory_.account_->unmark_request(bytes);
  memory_.give_back(bytes);
}

std::shared_ptr<Ledger> ConnectionMemory::requests() { return {shared_from_this(), &requests_}; }

void ConnectionMemory::count(std::size_t bytes) { charge(bytes, Kind::allocated); }

// An allocation is counted whether or not it fits; an answer is judged by what was let in, as a
// body is; a new request is held to the budget's rule for requests.
bool ConnectionMemory::charge(std::size_t bytes, Kind kind) {
  std::lock_guard lock(mutex_);
  const bool always = kind == Kind::allocated;
  const bool request = kind == Kind::request;
  std::size_t wanted = charge_for(held_ + bytes);
  const bool asks = wanted > charged_;
  // A few ordinary requests a connection holds whatever else it does; past them, what an
  // allocator counted past the room is no room for more.
  const bool ruled = request && request_bytes_ + bytes > kConnectionMemoryFloor;
  if (ruled && owes()) return false;
  if (request && !account_->mark_request(bytes, ruled && asks)) return false;
  if (asks) {
    const std::size_t more = wanted - charged_;
    if (!(kind == Kind::taken ? account_->hold_to_finish(more) : account_->hold(more))) {
      if (request) account_->unmark_request(bytes);
      if (!always) return false;
      account_->hold_anyway(more);
      may_owe_ = true;
    }
    charged_ = wanted;
  }
  held_ += bytes;
  if (request) request_bytes_ += bytes;
  return true;
}

// The connection is overdrawn only while the budget still has no room for what it holds.
bool ConnectionMemory::overdrawn() const {
  std::lock_guard lock(mutex_);
  return owes();
}

bool ConnectionMemory::owes() const {
  if (may_owe_) may_owe_ = !account_->settled();
  return may_owe_;
}

// A step more than needed stays held, so that memory coming and going at a step's edge does not
// ask the budget each time; not while overdrawn, when it would be held past the room.
void ConnectionMemory::give_back(std::size_t bytes) {
  std::size_t freed = 0;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    const std::size_t needed = charge_for(held_);
    const std::size_t spare = owes() ? 0 : kStep;
    if (held_ == 0 || charged_ > needed + spare) {
      freed = charged_ - needed;
      charged_ = needed;
    }
  }
  if (freed > 0) account_->let_go(freed);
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
