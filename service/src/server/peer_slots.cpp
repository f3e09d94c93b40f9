#include "server/peer_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "os/peer_uid.h"

namespace korvelServe::http {

namespace {

constexpr unsigned kUnknownPeer = std::numeric_limits<unsigned>::max();
// Descriptors kept for the service itself: state files, SDK files, child pipes, the HID library.
constexpr std::size_t kOwnDescriptors = 64;
constexpr std::size_t kFewestConnections = 8;
// Other users may hold their share of what remains (shares.h), and never more than their
// connections' floors of memory allow (Limits::connection_floor): 20 MiB; the own user what they
// leave, and never more than 512, which with all their HTTP/2 streams open hold about 100 MiB.
constexpr std::size_t kMostOfOtherUsers = 256;
constexpr std::size_t kMostOfOwnUser = 512;

}  // namespace

Peer peer_of(std::optional<unsigned> uid) {
  return {uid.value_or(kUnknownPeer), !uid || !os::is_own_user_or_root(*uid)};
}

std::shared_ptr<void> PeerSlots::take(const Peer& peer) {
  {
    std::lock_guard lock(mutex_);
    if (!peer.other) {
      if (held_by_own_ >= own_most_) return nullptr;
      ++held_by_own_;
    } else {
      auto found = held_.find(peer.user);
      const std::size_t held = found == held_.end() ? 0 : found->second;
      if (!others_.room_for(held, held_by_others_)) return nullptr;
      ++held_[peer.user];
      ++held_by_others_;
    }
  }
  return std::make_shared<Slot>(shared_from_this(), peer);
}

void PeerSlots::give_back(const Peer& peer) {
  std::lock_guard lock(mutex_);
  if (!peer.other) {
    --held_by_own_;
    return;
  }
  --held_by_others_;
  auto it = held_.find(peer.user);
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

ConnectionShares connection_shares(std::size_t open_files) {
  const std::size_t kept = kOwnDescriptors + kMostRefusedClosing;
  const std::size_t spare = open_files > kept ? open_files - kept : 0;
  const OtherUsersShare others =
      other_users_share(std::clamp(other_users_part(spare), kFewestConnections, kMostOfOtherUsers));
  const std::size_t own =
      std::clamp(spare > others.together ? spare - others.together : 0, kFewestConnections, kMostOfOwnUser);
  return {others.each, others.together, own};
}

}  // namespace korvelServe::http
