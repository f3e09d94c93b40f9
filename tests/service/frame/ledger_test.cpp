#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "server/ledger.h"
#include "server/limits.h"

namespace korvelServe::http {
namespace {

constexpr std::size_t kKiB = 1024;

// One connection's memory on a budget of 64 KiB, beside another connection; the budget counts
// its returns of freed memory.
class Memory : public ::testing::Test {
 protected:
  int returns_ = 0;
  std::shared_ptr<BodyBudget> budget_ =
      std::make_shared<BodyBudget>(BodyBudget::Shape{64 * kKiB, 16 * kKiB, 0}, [this] { ++returns_; });
  std::shared_ptr<BodyAccount> other_ = budget_->open(1000, false);
  std::shared_ptr<ConnectionMemory> memory_ = std::make_shared<ConnectionMemory>(budget_->open(1000, false));
};

TEST_F(Memory, CountsPastItsFloorUntilEachChargeIsDropped) {
  Charge small(memory_);
  ASSERT_TRUE(small.grow(kConnectionMemoryFloor));
  EXPECT_EQ(budget_->reserved(), 0u) << "within the floor";
  {
    Charge large(memory_);
    ASSERT_TRUE(large.grow(20 * kKiB));
    EXPECT_GE(budget_->reserved(), 20 * kKiB);
    Charge moved = std::move(large);
    EXPECT_GE(budget_->reserved(), 20 * kKiB) << "a charge moved still holds";
  }
  small.reset();
  EXPECT_EQ(budget_->reserved(), 0u);
}

// What an allocator took is counted even past the budget's room, and the connection is overdrawn
// until it is freed; a charge past the room is refused and counts nothing.
TEST_F(Memory, AnAllocationPastTheRoomOverdrawsUntilItIsFreed) {
  ASSERT_TRUE(other_->reserve(56 * kKiB));
  Charge refused(memory_);
  EXPECT_FALSE(refused.grow(kConnectionMemoryFloor + 16 * kKiB));
  EXPECT_EQ(budget_->reserved(), 56 * kKiB);
  memory_->count(kConnectionMemoryFloor + 4 * kKiB);
  EXPECT_FALSE(memory_->overdrawn()) << "within the room";
  memory_->count(16 * kKiB);
  EXPECT_TRUE(memory_->overdrawn());
  EXPECT_EQ(budget_->reserved(), 56 * kKiB + 20 * kKiB) << "counted past the budget";
  memory_->give_back(13 * kKiB);
  EXPECT_FALSE(memory_->overdrawn()) << "back within the budget's room";
  EXPECT_EQ(budget_->reserved(), 64 * kKiB);
  memory_->give_back(kConnectionMemoryFloor + 7 * kKiB);
  EXPECT_EQ(budget_->reserved(), 56 * kKiB);
}

// An answer draws on the room its request's body held before the budget: what it does not need of
// that room goes back at once, only what passes it is asked of the connection's memory, and an
// answer the budget has no room for past it is refused with the body's room left as it was.
TEST_F(Memory, AnAnswerDrawsOnItsBodysRoomBeforeTheBudget) {
  constexpr std::size_t kBody = 24 * kKiB;
  struct Case {
    const char* name;
    std::size_t answer;
    std::size_t free;  // of the budget beside the body's room
    bool taken;
    std::size_t body_room_after;
    std::size_t memory_after;  // what the answer's memory holds in the budget
  };
  const Case cases[] = {
      {"within the body's room, the budget full", 8 * kKiB, 0, true, 8 * kKiB, 0},
      {"past it, the budget full", 40 * kKiB, 0, false, kBody, 0},
      {"past it, the budget with room", 40 * kKiB, 32 * kKiB, true, kBody, 16 * kKiB - kConnectionMemoryFloor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto account = budget_->open(1000, false);
    auto memory = std::make_shared<ConnectionMemory>(account);
    Charge body_room(account);
    ASSERT_TRUE(body_room.grow(kBody));
    other_->hold_anyway(64 * kKiB - kBody - c.free);
    ASSERT_TRUE(other_->settled()) << "let in, as another connection's memory that fits is";
    AnswerCharge answer;
    EXPECT_EQ(answer.take(c.answer, body_room, memory), c.taken);
    const std::size_t left_to_caller = c.taken ? 0 : kBody;
    EXPECT_EQ(body_room.bytes(), left_to_caller);
    EXPECT_EQ(budget_->reserved(), 64 * kKiB - kBody - c.free + c.body_room_after + c.memory_after);
    answer.reset();
    body_room.reset();
    other_->let_go(64 * kKiB);
    EXPECT_EQ(budget_->reserved(), 0u);
  }
}

// Memory an allocator counted past the room (the library's state of a stream not yet refused)
// overdraws its connection: while it is owed no new request is taken, and no body waits for it,
// so the room kept for a connection to complete stays that connection's.
TEST_F(Memory, MemoryOwedStopsNewRequestsButNoBody) {
  memory_->count(kConnectionMemoryFloor + 48 * kKiB);
  memory_->count(4 * kKiB);
  ASSERT_TRUE(memory_->overdrawn());
  Charge head(memory_->requests());
  EXPECT_FALSE(head.grow(1));
  EXPECT_TRUE(other_->reserve(16 * kKiB)) << "a whole body at once";
  EXPECT_EQ(budget_->reserved(), 68 * kKiB) << "what is owed is counted still";
  memory_->give_back(4 * kKiB);
  EXPECT_FALSE(memory_->overdrawn());
}

// New requests' heads hold at most half of what the rest of the connections' memory leaves (and
// never the last connection's most of it), each connection of the user an equal part of that;
// what requests taken hold, their answers, goes on.
TEST_F(Memory, NewRequestsLeaveHalfOfWhatTheRestOfTheMemoryLeaves) {
  memory_->count(kConnectionMemoryFloor + 16 * kKiB);  // the library's: 48 KiB of 64 left, 24 for requests
  Charge heads(memory_->requests());
  EXPECT_TRUE(heads.grow(12 * kKiB)) << "half of them, beside another connection";
  Charge another(memory_->requests());
  EXPECT_FALSE(another.grow(1));
  auto second = std::make_shared<ConnectionMemory>(other_);
  Charge seconds(second->requests());
  EXPECT_TRUE(seconds.grow(12 * kKiB)) << "the other connection's half";
  Charge answer(memory_);
  EXPECT_TRUE(answer.grow(4 * kKiB));
  heads.reset();
  EXPECT_TRUE(another.grow(12 * kKiB)) << "once a head is let go";
}

// Whatever a connection holds, its fall by more than an eighth of the budget hands the freed
// memory back, as a body's does: an answer freed with its connection leaves nothing resident.
TEST_F(Memory, TheFallOfAnyHoldingHandsFreedMemoryBack) {
  const std::size_t bytes = kConnectionMemoryFloor + 20 * kKiB;
  Charge charge(memory_);
  const struct {
    const char* kind;
    std::function<bool()> hold;
    std::function<void()> free;
  } cases[] = {
      {"a head's or an answer's charge", [&] { return charge.grow(bytes); }, [&] { charge.reset(); }},
      {"what an allocator took (a parser's, the HTTP/2 library's)", [&] { return memory_->count(bytes), true; },
       [&] { memory_->give_back(bytes); }},
      {"a body's reservation", [&] { return other_->reserve(bytes); }, [&] { other_->release(bytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const int before = returns_;
    ASSERT_TRUE(c.hold());
    EXPECT_EQ(returns_, before);
    c.free();
    EXPECT_EQ(returns_, before + 1);
  }
}

}  // namespace
}  // namespace korvelServe::http
