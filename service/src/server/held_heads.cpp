#include "server/held_heads.h"

#include "server/limits.h"

namespace korvelServe::http {

namespace {
constexpr std::size_t kStep = 4 * 1024;
}  // namespace

HeldHeads::~HeldHeads() { account_->let_go(charged_); }

std::size_t HeldHeads::charge_for(std::size_t held) {
  if (held <= kHeadFloor) return 0;
  return (held - kHeadFloor + kStep - 1) / kStep * kStep;
}

bool HeldHeads::hold(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  std::size_t wanted = charge_for(held_ + bytes);
  if (wanted > charged_) {
    if (!account_->hold(wanted - charged_)) return false;
    charged_ = wanted;
  }
  held_ += bytes;
  return true;
}

// A step more than needed stays held, so that heads coming and going at a step's edge do not
// ask the budget each time.
void HeldHeads::let_go(std::size_t bytes) {
  std::size_t freed = 0;
  {
    std::lock_guard lock(mutex_);
    held_ -= std::min(bytes, held_);
    std::size_t needed = charge_for(held_);
    if (held_ == 0 || charged_ > needed + kStep) freed = charged_ - needed;
    charged_ -= freed;
  }
  if (freed > 0) account_->let_go(freed);
}

bool HeadHold::grow(std::size_t bytes) {
  if (!heads_->hold(bytes)) return false;
  bytes_ += bytes;
  return true;
}

}  // namespace korvelServe::http
