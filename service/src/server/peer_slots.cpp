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
// Each other user may hold a quarter of what remains, all of them together half, and never more
// than their connections' floors of memory allow (Limits::connection_floor): 20 MiB.
constexpr std::size_t kEachOtherUserShare = 4;
constexpr std::size_t kOtherUsersShare = 2;
constexpr std::size_t kMostOfOtherUsers = 256;

std::size_t share_of(std::size_t open_files, std::size_t share) {
  if (open_files <= kOwnDescriptors + kFewestPerOtherUser * share) return kFewestPerOtherUser;
  return (open_files - kOwnDescriptors) / share;
}

}  // namespace

Peer peer_of(std::optional<unsigned> uid) {
  return {uid.value_or(kUnknownPeer), !uid || !os::is_own_user_or_root(*uid)};
}

std::shared_ptr<void> PeerSlots::take(const Peer& peer) {
  if (!peer.other) return std::make_shared<Slot>();
  {
    std::lock_guard lock(mutex_);
    std::size_t& held = held_[peer.user];
    if (held >= per_other_user_ || held_by_others_ >= other_users_together_) {
      if (held == 0) held_.erase(peer.user);
      return nullptr;
    }
    ++held;
    ++held_by_others_;
  }
  return std::make_shared<Slot>(shared_from_this(), peer.user);
}

void PeerSlots::give_back(unsigned key) {
  std::lock_guard lock(mutex_);
  --held_by_others_;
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
  return std::min(share_of(open_files, kEachOtherUserShare), kMostOfOtherUsers);
}

std::size_t connections_of_other_users(std::size_t open_files) {
  return std::min(share_of(open_files, kOtherUsersShare), kMostOfOtherUsers);
}

}  // namespace korvelServe::http
