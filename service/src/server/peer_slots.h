// Open connections counted per peer uid, so that no other local user can hold so many that the
// service's own user finds no descriptor left.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace korvelServe::http {

class PeerSlots : public std::enable_shared_from_this<PeerSlots> {
 public:
  // per_other_user: how many connections each uid but the service's own (and root's) may hold.
  explicit PeerSlots(std::size_t per_other_user) : per_other_user_(per_other_user) {}

  // A slot held until the returned token is dropped; nullptr when the uid's slots are all
  // taken. A peer whose uid is unknown counts as one more other user.
  std::shared_ptr<void> take(std::optional<unsigned> uid);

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
  std::mutex mutex_;
  std::map<unsigned, std::size_t> held_;
};

// The soft open-file limit raised to the hard one; the soft limit in force afterwards.
std::size_t raise_open_file_limit();

// Each other user's share of a process that may hold open_files descriptors.
std::size_t connections_per_other_user(std::size_t open_files);

}  // namespace korvelServe::http
