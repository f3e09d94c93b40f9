// Open connections counted per peer uid, for all other users together and for the service's own
// user (and root), so that neither other local users nor the own user's programs can hold so many
// that the service finds no descriptor left for its own work, and other users can hold neither
// so many that another of them finds no room, nor so many that what each holds unasked adds up
// (body_budget.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "server/shares.h"

namespace korvelServe::http {

// Whose a connection is, as the limits count it: a peer whose uid is unknown counts as one more
// other user.
struct Peer {
  unsigned user;
  bool other;  // neither the service's own user nor root
};
Peer peer_of(std::optional<unsigned> uid);

// How many connections each other user may hold, all of them together, and the service's own
// user with root.
struct ConnectionShares {
  std::size_t each_other_user;
  std::size_t other_users;
  std::size_t own_user;
};

class PeerSlots : public std::enable_shared_from_this<PeerSlots> {
 public:
  explicit PeerSlots(const ConnectionShares& shares)
      : others_(SharedTotal::shared(shares.other_users, shares.each_other_user)), own_most_(shares.own_user) {}

  // A slot held until the returned token is dropped; nullptr when the peer has no room: its own
  // share is taken, or the total it counts in.
  std::shared_ptr<void> take(const Peer& peer);

 private:
  struct Slot {
    Slot(std::shared_ptr<PeerSlots> slots, const Peer& holder) : owner(std::move(slots)), peer(holder) {}
    std::shared_ptr<PeerSlots> owner;
    Peer peer;
    ~Slot() { owner->give_back(peer); }
  };
  void give_back(const Peer& peer);

  SharedTotal others_;
  std::size_t own_most_;
  std::mutex mutex_;
  std::map<unsigned, std::size_t> held_;  // by other users
  std::size_t held_by_others_ = 0;
  std::size_t held_by_own_ = 0;
};

// Refused connections whose descriptors may wait to be closed (listener.cpp): the shares leave room
// for them.
constexpr std::size_t kMostRefusedClosing = 64;

// The soft open-file limit raised to the hard one; the soft limit in force afterwards.
std::size_t raise_open_file_limit();

// The shares of a process that may hold open_files descriptors.
ConnectionShares connection_shares(std::size_t open_files);

}  // namespace korvelServe::http
