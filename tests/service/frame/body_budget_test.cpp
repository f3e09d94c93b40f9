#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "server/body_budget.h"
#include "server/shares.h"

namespace korvelServe::http {
namespace {

constexpr unsigned kOwnUser = 1000;
constexpr std::size_t kKiB = 1024;

// A budget of 128 KiB whose asks are at most 8 KiB: other users hold half of it, each 16 KiB
// (shares.h), room for two whole asks. It counts its returns of memory.
class Budget : public ::testing::Test {
 protected:
  std::shared_ptr<BodyAccount> open(unsigned user, bool other = true) {
    auto account = budget_->open(user, other);
    account->on_grant([this, raw = account.get()] { granted_.push_back(raw); });
    return account;
  }

  int returns_ = 0;
  std::shared_ptr<BodyBudget> budget_ =
      std::make_shared<BodyBudget>(BodyBudget::Shape{128 * kKiB, 8 * kKiB, 1 * kKiB}, [this] { ++returns_; });
  std::vector<BodyAccount*> granted_;
};

TEST_F(Budget, AnAskPastTheBudgetWaitsWholeUntilBytesComeBack) {
  auto full = open(kOwnUser, false);
  ASSERT_TRUE(full->reserve(124 * kKiB));
  auto waiting = open(kOwnUser, false);
  EXPECT_FALSE(waiting->reserve(8 * kKiB));
  EXPECT_EQ(waiting->reserved(), 0u) << "nothing of an ask that does not fit";
  full->release(2 * kKiB);
  EXPECT_TRUE(granted_.empty()) << "6 KiB free: still short";
  full->release(2 * kKiB);
  ASSERT_EQ(granted_, std::vector<BodyAccount*>{waiting.get()});
  EXPECT_EQ(waiting->reserved(), 8 * kKiB);
  EXPECT_EQ(budget_->reserved(), 128 * kKiB);
}

// Freed bytes go to the user holding least, then to its connection holding least; an ask first
// in turn that does not fit keeps the smaller ones behind it waiting.
TEST_F(Budget, FreedBytesGoToTheUserAndConnectionHoldingLeast) {
  auto own = open(kOwnUser, false);
  auto a = open(7);
  auto b = open(7);
  auto c = open(8);
  const std::pair<BodyAccount*, std::size_t> holdings[] = {
      {own.get(), 110 * kKiB}, {a.get(), 4 * kKiB}, {b.get(), 2 * kKiB}, {c.get(), 8 * kKiB}};
  for (auto [account, bytes] : holdings) ASSERT_TRUE(account->reserve(bytes));
  for (auto* account : {own.get(), a.get(), b.get()}) EXPECT_FALSE(account->reserve(8 * kKiB));

  c->release(8 * kKiB);  // 12 KiB free: user 7 holds least, and b least of its connections
  EXPECT_EQ(granted_, std::vector<BodyAccount*>{b.get()});
  granted_.clear();
  b->release(10 * kKiB);  // 14 KiB free: a, and then the own user's 8 KiB no longer fit
  EXPECT_EQ(granted_, std::vector<BodyAccount*>{a.get()});
  granted_.clear();

  auto newcomer = open(9);
  EXPECT_FALSE(newcomer->reserve(8 * kKiB));  // holding nothing, first in turn; 6 KiB free
  auto small = open(kOwnUser, false);
  EXPECT_FALSE(small->reserve(2 * kKiB)) << "behind user 9's ask";
  a->release(12 * kKiB);
  EXPECT_EQ(granted_, (std::vector<BodyAccount*>{newcomer.get(), small.get(), own.get()}));
  EXPECT_EQ(budget_->reserved(), 128 * kKiB);
}

// Many asks waiting at once, granted as room comes back: each row a connection, what it holds,
// then what it asks; the connections are opened and ask in the rows' order. Root's connection
// holding the rest of the budget then gives it all back.
TEST_F(Budget, GrantsWaitingAsksInTurnAcrossUsersAndConnections) {
  struct Row {
    unsigned user;
    bool other;
    std::size_t holds;
    std::size_t asks;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<int> granted;  // rows, in the order granted
  };
  const Case cases[] = {
      {"the user holding least first, then its connection holding least, then the earliest",
       {{7, true, 2 * kKiB, 4 * kKiB},
        {8, true, 1 * kKiB, 4 * kKiB},
        {7, true, 0, 4 * kKiB},
        {8, true, 0, 4 * kKiB},
        {9, true, 0, 2 * kKiB},
        {9, true, 0, 2 * kKiB},
        {kOwnUser, false, 4 * kKiB, 4 * kKiB}},
       {4, 3, 2, 5, 6, 1, 0}},
      {"a user past its quarter waits with its later asks, the others go on",
       {{7, true, 0, 8 * kKiB}, {7, true, 10 * kKiB, 1 * kKiB}, {8, true, 4 * kKiB, 2 * kKiB}},
       {2}},
      {"past the others' half every other user waits, the own user goes on",
       {{7, true, 15 * kKiB, 1 * kKiB},
        {8, true, 15 * kKiB, 1 * kKiB},
        {9, true, 15 * kKiB, 1 * kKiB},
        {10, true, 15 * kKiB, 1 * kKiB},
        {11, true, 0, 5 * kKiB},
        {kOwnUser, false, 16 * kKiB, 8 * kKiB}},
       {5}},
      {"a large ask first in turn keeps smaller ones behind it waiting",
       {{kOwnUser, false, 0, 8 * kKiB}, {7, true, 1 * kKiB, 1 * kKiB}, {8, true, 2 * kKiB, 1 * kKiB}},
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    granted_.clear();
    std::vector<std::shared_ptr<BodyAccount>> accounts;
    std::size_t held = 0;
    for (const auto& row : c.rows) {
      accounts.push_back(open(row.user, row.other));
      ASSERT_TRUE(row.holds == 0 || accounts.back()->reserve(row.holds));
      held += row.holds;
    }
    auto rest = open(0, false);
    ASSERT_TRUE(rest->reserve(128 * kKiB - held));
    for (const auto& account : accounts) EXPECT_FALSE(account->reserve(c.rows[&account - accounts.data()].asks));
    // Room comes back a KiB at a time: each grant is the next in turn that fits then.
    for (std::size_t freed = 0; freed < 128 * kKiB - held; freed += kKiB) rest->release(kKiB);
    std::vector<BodyAccount*> expected;
    for (int row : c.granted) expected.push_back(accounts[static_cast<std::size_t>(row)].get());
    EXPECT_EQ(granted_, expected);
  }
}

// Connections each holding part of what they need (at most 8 KiB) fill the budget but 2 KiB: a
// newcomer's ask that fits waits, for it would leave those holding most no room to complete; one
// of them completes, out of turn, and only it; once it gives all back, the turns go on.
TEST_F(Budget, TheConnectionHoldingMostCanAlwaysComplete) {
  std::vector<std::shared_ptr<BodyAccount>> partial;
  for (int i = 0; i < 18; ++i) {
    partial.push_back(open(kOwnUser, false));
    ASSERT_TRUE(partial.back()->reserve(7 * kKiB));
  }
  auto newcomer = open(kOwnUser, false);
  EXPECT_FALSE(newcomer->reserve(2 * kKiB)) << "it fits, and would leave nothing for one 1 KiB short";
  Charge taken(open(kOwnUser, false));
  EXPECT_FALSE(taken.grow(2 * kKiB)) << "nor is it taken at once";
  EXPECT_TRUE(partial[0]->reserve(1 * kKiB)) << "holding most, it completes";
  EXPECT_FALSE(partial[1]->reserve(1 * kKiB)) << "no longer holding most, behind the newcomer";
  partial[0]->release(8 * kKiB);
  EXPECT_EQ(granted_, (std::vector<BodyAccount*>{newcomer.get(), partial[1].get()}));
  EXPECT_EQ(budget_->reserved(), 122 * kKiB);
}

// Other users hold half of the budget together, each a quarter of that, but never less than the
// largest ask.
TEST_F(Budget, OtherUsersHoldHalfTogetherAndEachAQuarterOfThat) {
  struct Ask {
    unsigned user;
    bool other;
    std::size_t bytes;
    bool granted;
  };
  struct Case {
    const char* name;
    std::size_t largest_ask;
    std::vector<Ask> asks;
  };
  const Case cases[] = {
      {"each a quarter of the others' half",
       4 * kKiB,
       {{7, true, 8 * kKiB, true},
        {7, true, 1 * kKiB, false},
        {8, true, 8 * kKiB, true},
        {9, true, 8 * kKiB, true},
        {10, true, 8 * kKiB, true},
        {11, true, 1 * kKiB, false},
        {kOwnUser, false, 32 * kKiB, true}}},
      {"each the largest ask",
       16 * kKiB,
       {{7, true, 16 * kKiB, true},
        {7, true, 1 * kKiB, false},
        {8, true, 16 * kKiB, true},
        {9, true, 1 * kKiB, false},
        {kOwnUser, false, 32 * kKiB, true}}},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<BodyBudget>(BodyBudget::Shape{64 * kKiB, c.largest_ask, 1 * kKiB});
    std::vector<std::shared_ptr<BodyAccount>> accounts;
    for (const auto& ask : c.asks) {
      accounts.push_back(budget->open(ask.user, ask.other));
      EXPECT_EQ(accounts.back()->reserve(ask.bytes), ask.granted)
          << c.name << ": " << ask.user << " asking " << ask.bytes;
    }
    EXPECT_EQ(budget->reserved(), 64 * kKiB) << c.name;
  }
}

TEST_F(Budget, AClosedConnectionGivesBackItsBytesAndDropsItsAsk) {
  auto holder = open(7);
  ASSERT_TRUE(holder->reserve(16 * kKiB));
  auto asker = open(7);
  EXPECT_FALSE(asker->reserve(8 * kKiB));
  asker.reset();
  holder.reset();
  EXPECT_EQ(budget_->reserved(), 0u);
  EXPECT_TRUE(granted_.empty());
}

TEST_F(Budget, SettlingLowersAtOnceAndRaisesInTurn) {
  auto full = open(kOwnUser, false);
  ASSERT_EQ(full->settle(128 * kKiB), 128 * kKiB);
  auto other = open(kOwnUser, false);
  EXPECT_EQ(other->settle(4 * kKiB), 0u);
  EXPECT_EQ(full->settle(126 * kKiB), 126 * kKiB);
  EXPECT_EQ(other->reserved(), 0u);
  EXPECT_EQ(other->settle(2 * kKiB), 2 * kKiB) << "a smaller ask in place of the waiting one";
  EXPECT_TRUE(granted_.empty());
}

// The load is what is reserved and 1 KiB an open connection; each fall of 16 KiB (an eighth of the
// budget) from its peak since the last time hands the freed memory back, and so does the end of
// all load.
TEST_F(Budget, HandsFreedMemoryBackAsTheLoadFallsFromAPeak) {
  auto account = open(kOwnUser, false);
  ASSERT_TRUE(account->reserve(31 * kKiB));  // load 32 KiB
  account->release(15 * kKiB);
  EXPECT_EQ(returns_, 0);
  account->release(1 * kKiB);
  EXPECT_EQ(returns_, 1);
  account->release(4 * kKiB);
  EXPECT_EQ(returns_, 1) << "the peak starts again from the load";

  std::vector<std::shared_ptr<BodyAccount>> connections;
  for (int i = 0; i < 16; ++i) connections.push_back(open(kOwnUser, false));
  connections.clear();
  EXPECT_EQ(returns_, 2) << "a flood of connections";
  account.reset();
  EXPECT_EQ(returns_, 3) << "what the last of the load freed";
  open(kOwnUser, false).reset();
  EXPECT_EQ(returns_, 3);
}

// What a connection reserves past its floor (8 KiB here) for what it holds, the window it let
// its client send and the rest of the body whose turn it is.
TEST(BodyRoomWanted, ReservesTheTurnsBodyWholeAndNothingForBodiesWaitingWithinTheFloor) {
  constexpr std::size_t kFloor = 8 * kKiB;
  struct Case {
    const char* name;
    std::size_t held, open, turn_left, wanted;
  };
  const Case cases[] = {
      {"bodies waiting for a turn, within the floor", 6 * kKiB, 2 * kKiB, 0, 0},
      {"bodies waiting for a turn, past the floor", 6 * kKiB, 4 * kKiB, 0, 2 * kKiB},
      {"a turn: what is held and the rest of its body", 6 * kKiB, 2 * kKiB, 100 * kKiB, 106 * kKiB},
      {"a turn whose window passes the rest of its body", 6 * kKiB, 120 * kKiB, 100 * kKiB, 118 * kKiB},
      {"nothing held or let in", 0, 0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(body_room_wanted(c.held, c.open, c.turn_left, kFloor), c.wanted) << c.name;
}

// Connections that raise what they hold a step at a time, reserving more or settling higher,
// until they hold what their body needs (at most a connection's most), and then let it all go,
// now and then giving back part of it on the way; the users are the own one and three others,
// or one other user alone, whose share then bounds all of them.
// Each body comes with a head that the connection holds until the body is done, as a stream's
// head is held until its stream ends; a head refused costs that body. Whatever the order, every
// share holds and some connection can always go on: never does every one of them wait.
TEST(BudgetModel, SomeConnectionAlwaysGoesOnAndEveryShareHolds) {
  constexpr std::size_t kBytes = 64 * kKiB;
  constexpr std::size_t kLargest = 8 * kKiB;
  const std::vector<unsigned> user_sets[] = {{kOwnUser, 7, 8, 9}, {7}};
  const OtherUsersShare share = other_users_share(other_users_part(kBytes), kLargest);
  struct Connection {
    unsigned user;
    std::shared_ptr<BodyAccount> account;
    std::size_t needs = 0;
    std::size_t holds = 0;
    std::size_t asked = 0;  // waiting
    std::size_t head = 0;   // held while the body is under way
  };
  for (unsigned seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<unsigned>& users = user_sets[seed % std::size(user_sets)];
    std::mt19937 random(seed);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    auto budget = std::make_shared<BodyBudget>(BodyBudget::Shape{kBytes, kLargest, 1 * kKiB}, nullptr);
    std::vector<Connection> connections(24);
    auto next_body = [&](Connection& c) {
      c.needs = kLargest / 4 + below(kLargest * 3 / 4 + 1);
      const std::size_t head = 1 + below(kLargest / 8);
      c.head = c.account->hold(head) ? head : 0;
      if (c.head == 0) c.needs = 0;
    };
    for (auto& c : connections) {
      c.user = users[below(users.size())];
      c.account = budget->open(c.user, c.user != kOwnUser);
      c.account->on_grant([&c] { c.holds += std::exchange(c.asked, 0); });
      next_body(c);
    }
    for (int step = 0; step < 250; ++step) {
      std::vector<Connection*> going;
      for (auto& c : connections)
        if (c.asked == 0) going.push_back(&c);
      if (going.empty()) {
        ADD_FAILURE() << "every connection waits, at step " << step;
        break;
      }
      Connection& c = *going[below(going.size())];
      if (c.holds == c.needs) {
        c.account->release(std::exchange(c.holds, 0));
        c.account->let_go(std::exchange(c.head, 0));
        next_body(c);
      } else if (below(8) == 0) {
        std::size_t part = below(c.holds + 1);
        c.account->release(part);
        c.holds -= part;
      } else {
        std::size_t more = 1 + below(c.needs - c.holds);
        bool at_once = below(2) == 0 ? c.account->reserve(more) : c.account->settle(c.holds + more) == c.holds + more;
        if (at_once)
          c.holds += more;
        else
          c.asked = more;
      }
      std::map<unsigned, std::size_t> held;
      for (const auto& each : connections) held[each.user] += each.holds + each.head;
      if (budget->reserved() != held[kOwnUser] + held[7] + held[8] + held[9] || budget->reserved() > kBytes ||
          held[7] + held[8] + held[9] > share.together || held[7] > share.each || held[8] > share.each ||
          held[9] > share.each)
        FAIL() << "a share passed at step " << step << ": " << budget->reserved() << " in all, others " << held[7]
               << ", " << held[8] << ", " << held[9];
    }
    for (const auto& c : connections) EXPECT_EQ(c.account->reserved(), c.holds);
  }
}

}  // namespace
}  // namespace korvelServe::http
