// Open connections counted per peer uid and for all other users together, so that other local
// users can hold neither so many that the service's own user finds no descriptor left, nor so
// many that what each holds unasked adds up (body_budget.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace korvelServe::http {

// Whose a connection is, as the limits count it: a peer whose uid is unknown counts as one more
// other user.
struct Peer {
  unsigned user;
  bool other;  // neither the service's own user nor root
};
Peer peer_of(std::optional<unsigned> uid);

class PeerSlots : public std::enable_shared_from_this<PeerSlots> {
 public:
  // How many connections each other user may hold, and all of them together.
  PeerSlots(std::size_t per_other_user, std::size_t other_users_together)
      : per_other_user_(per_other_user), other_users_together_(other_users_together) {}

  // A slot held until the returned token is dropped; nullptr when the peer's slots, or those of
  // all other users, are taken.
  std::shared_ptr<void> take(const Peer& peer);

 private:
  struct Slot {
    std::shared_ptr<PeerSlots> owner;  // none for an uncounted peer
    unsigned key = 0;
    ~Slot() {
      if (owner) owner->give_back(key);
    }
  };
  void give_back(unsigned key);

  std::size_t per_other_user_;
  std::size_t other_users_together_;
  std::mutex mutex_;
  std::map<unsigned, std::size_t> held_;
  std::size_t held_by_others_ = 0;
};

// The soft open-file limit raised to the hard one; the soft limit in force afterwards.
std::size_t raise_open_file_limit();

// Each other user's share of a process that may hold open_files descriptors, and the share of
// all of them together.
std::size_t connections_per_other_user(std::size_t open_files);
std::size_t connections_of_other_users(std::size_t open_files);

}  // namespace korvelServe::http
