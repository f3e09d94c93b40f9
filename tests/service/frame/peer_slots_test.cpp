#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "server/peer_slots.h"

namespace korvelServe::http {
namespace {

constexpr unsigned kOwnUser = 1000;
constexpr unsigned kRoot = 0;

using Held = std::vector<std::shared_ptr<void>>;

// Takes slots for the peer until one is refused, or `most` are held; how many it holds.
std::size_t take_all(PeerSlots& slots, const Peer& peer, Held& held, std::size_t most) {
  std::size_t taken = 0;
  while (taken < most) {
    auto slot = slots.take(peer);
    if (!slot) break;
    held.push_back(std::move(slot));
    ++taken;
  }
  return taken;
}

// Only the service's own user and root are its own: a peer whose uid is unknown is another user.
TEST(PeerOf, TellsTheServicesOwnUserAndRootFromOtherAndUnknownPeers) {
  const unsigned own = ::geteuid();
  const unsigned other = own == 65534 ? 65533 : 65534;
  struct Case {
    std::optional<unsigned> uid;
    bool other;
  };
  for (const Case& c : {Case{own, false}, Case{kRoot, false}, Case{other, true}, Case{std::nullopt, true}})
    EXPECT_EQ(peer_of(c.uid).other, c.other) << c.uid.value_or(-1);
}

TEST(PeerSlots, EachCountsInItsShareAndItsTotal) {
  auto slots = std::make_shared<PeerSlots>(ConnectionShares{3, 4, 2});
  Held held;
  struct Case {
    Peer peer;
    bool taken;
  };
  const Case cases[] = {
      {{7, true}, true},  {{7, true}, true},   {{7, true}, true},  {{7, true}, false},  // its own share
      {{8, true}, true},  {{8, true}, false},                                           // all others' share
      {{kOwnUser, false}, true}, {{kRoot, false}, true}, {{kOwnUser, false}, false},     // the own user's, with root
  };
  for (const auto& c : cases) {
    held.push_back(slots->take(c.peer));
    EXPECT_EQ(held.back() != nullptr, c.taken) << c.peer.user;
  }
  held.erase(held.begin());
  EXPECT_NE(slots->take({8, true}), nullptr) << "a slot given back is another user's to take";
  held.erase(held.begin() + 5);
  EXPECT_NE(slots->take({kOwnUser, false}), nullptr) << "the own user's slot given back";
}

// Users who hold many stop short of the total: its last quarter is for those who hold fewer than 8.
TEST(PeerSlots, TheLastQuarterOfTheTotalIsForUsersHoldingFew) {
  auto slots = std::make_shared<PeerSlots>(ConnectionShares{16, 32, 8});
  Held held;
  struct Case {
    unsigned user;
    std::size_t holds;
  };
  const Case cases[] = {{7, 16}, {8, 8}, {9, 8}, {10, 0}};
  for (const auto& c : cases) EXPECT_EQ(take_all(*slots, {c.user, true}, held, 64), c.holds) << c.user;
}

// At any descriptor limit, one other user taking every connection it can leaves a second as many,
// and the own user's connections, however many it opens, leave the service descriptors of its own.
TEST(PeerSlots, AtEachDescriptorLimitNoUserTakesAnothersShare) {
  constexpr std::size_t kServiceKeeps = 64;
  constexpr std::size_t kMostTried = 100000;
  for (std::size_t open_files : {std::size_t{64}, std::size_t{300}, std::size_t{1024}, std::size_t{20000}, std::size_t{1} << 20}) {
    auto slots = std::make_shared<PeerSlots>(connection_shares(open_files));
    Held held;
    const std::size_t first = take_all(*slots, {7, true}, held, kMostTried);
    const std::size_t second = take_all(*slots, {8, true}, held, kMostTried);
    const std::size_t own = take_all(*slots, {kOwnUser, false}, held, kMostTried);
    EXPECT_GE(first, 2u) << open_files;
    EXPECT_EQ(second, first) << open_files << ": the second user keeps its share";
    EXPECT_NE(slots->take({9, true}), nullptr) << open_files << ": so does a third";
    EXPECT_GE(own, 8u) << open_files;
    if (open_files > 4 * kServiceKeeps) {
      EXPECT_LE(held.size() + 1, open_files - kServiceKeeps) << open_files << ": the service keeps its descriptors";
    }
    EXPECT_LE(own, std::min<std::size_t>(open_files, 512)) << open_files;
  }
}

}  // namespace
}  // namespace korvelServe::http
