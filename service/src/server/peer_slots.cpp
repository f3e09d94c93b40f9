#include "server/peer_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "os/peer_uid.h"

namespace korvelServe::http {

namespace {

constexpr unsigned kUnknownPeer = std::numeric_limits<unsigned>::max();
// Descriptors kept for the service itself: SDK files, child pipes, the HID library.
constexpr std::size_t kOwnDescriptors = 64;
constexpr std::size_t kFewestPerOtherUser = 8;
// Other users together may hold at most about half of what remains.
constexpr std::size_t kOtherUsersShare = 4;

}  // namespace

std::shared_ptr<void> PeerSlots::take(std::optional<unsigned> uid) {
  if (uid && os::is_own_user_or_root(*uid)) return std::make_shared<Slot>();
  const unsigned key = uid.value_or(kUnknownPeer);
  {
    std::lock_guard lock(mutex_);
    std::size_t& held = held_[key];
    if (held >= per_other_user_) return nullptr;
    ++held;
  }
  return std::make_shared<Slot>(shared_from_this(), key);
}

void PeerSlots::give_back(unsigned key) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

std::size_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connections_per_other_user(std::size_t open_files) {
  if (open_files <= kOwnDescriptors + kFewestPerOtherUser * kOtherUsersShare) return kFewestPerOtherUser;
  return std::max(kFewestPerOtherUser, (open_files - kOwnDescriptors) / kOtherUsersShare);
}

}  // namespace korvelServe::http
