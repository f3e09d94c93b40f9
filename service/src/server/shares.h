// How users share what the process holds, the one rule for connections, bytes and handler
// threads alike.
#pragma once

#include <algorithm>
#include <cstddef>

namespace korvelServe {

// What other local users may hold of a total they share with the service's own user (and root):
// all of them together half of it, each a quarter of that, so that their load leaves the own user
// room and one of them leaves the others theirs. Never less than `least_each` each: the most one
// of them must be able to hold at once.
struct OtherUsersShare {
  std::size_t together;
  std::size_t each;
};
constexpr std::size_t other_users_part(std::size_t total) { return total / 2; }
constexpr OtherUsersShare other_users_share(std::size_t together, std::size_t least_each = 0) {
  return {std::max(together, least_each), std::max(together / 4, least_each)};
}

// A total that users hold parts of at once (connections, handler threads, queued requests), shared
// so that no one user's load leaves another none: each holds at most its share, and the total's
// last quarter goes only to users holding fewer than a few, so those who hold least still find
// room however much the others hold.
class SharedTotal {
 public:
  // Shared among users, each holding at most `each`: by default all but the kept quarter, at least one.
  static constexpr SharedTotal shared(std::size_t total, std::size_t each) { return {total, each, total / kParts}; }
  static constexpr SharedTotal shared(std::size_t total) {
    return shared(total, std::max<std::size_t>(total - total / kParts, 1));
  }
  // All of it for whoever asks: where only one party asks at all.
  static constexpr SharedTotal whole(std::size_t total) { return {total, total, 0}; }

  // Whether a user holding `held` may take one more while all users together hold `all`.
  constexpr bool room_for(std::size_t held, std::size_t all) const {
    if (held >= each_) return false;
    return all < (held < kFewest ? total_ : total_ - kept_);
  }

  // Users holding fewer than this may take the kept quarter.
  static constexpr std::size_t kFewest = 8;

 private:
  static constexpr std::size_t kParts = 4;
  constexpr SharedTotal(std::size_t total, std::size_t each, std::size_t kept)
      : total_(total), each_(each), kept_(kept) {}

  std::size_t total_;
  std::size_t each_;
  std::size_t kept_;
};

}  // namespace korvelServe
