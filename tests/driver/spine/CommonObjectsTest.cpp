/*
 * Exercises a doubly linked list of pointer payloads and a kernel-style mutex. Integers are cast
 * to PVOID payloads so a walk can be compared as a plain vector of ints. Each list test starts
 * from an Init'ed list, and the fixture drains it with RemoveHead afterwards, which also releases
 * nodes left behind by a failed assertion. The mutex tests use a second thread because ownership
 * is per thread: the holder may lock again, while another thread's TryLock must fail at once.
 */
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <thread>
#include <vector>

#include "common/KernelMutex.h"
#include "common/ObjectList.h"

namespace {

// Payloads are never dereferenced, so small integers serve as distinct pointer values.
PVOID Item(int n) { return reinterpret_cast<PVOID>(static_cast<uintptr_t>(n)); }

std::vector<int> Contents(const CObjectList& list) {
  std::vector<int> items;
  PVOID payload = nullptr;
  // GetNext writes the current payload and advances the position. It returns false once the
  // position runs off the tail, which ends the walk.
  for (ListNode* position = list.GetHeadPosition(); list.GetNext(&position, &payload);) {
    items.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(payload)));
  }
  return items;
}

struct ObjectListFixture : ::testing::Test {
  void SetUp() override { list.Init(); }
  void TearDown() override {
    PVOID payload = nullptr;
    while (list.RemoveHead(&payload)) {
    }
  }
  CObjectList list;
};

TEST_F(ObjectListFixture, AddsAtBothEndsAndWalksInOrder) {
  ASSERT_NE(list.AddTail(Item(2)), nullptr);
  ASSERT_NE(list.AddHead(Item(1)), nullptr);
  ASSERT_NE(list.AddTail(Item(3)), nullptr);
  EXPECT_EQ(Contents(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list.GetCount(), 3u);
}

TEST_F(ObjectListFixture, FirstNodeOnEmptyListIsBothHeadAndTail) {
  for (bool atHead : {true, false}) {
    ListNode* node = atHead ? list.AddHead(Item(7)) : list.AddTail(Item(7));
    EXPECT_EQ(list.GetHeadPosition(), node);
    EXPECT_EQ(node->Prev, nullptr);
    EXPECT_EQ(node->Next, nullptr);
    // Removing the only node must empty the list, so the second pass, adding at the tail, again
    // starts from nothing.
    list.RemoveAt(node);
    EXPECT_TRUE(list.IsEmpty());
  }
}

TEST_F(ObjectListFixture, RemoveAtRelinksNeighboursAtEveryPosition) {
  struct Case {
    int removed;  // index of the node taken out of 1, 2, 3
    std::vector<int> left;
  };
  for (const Case& c : {Case{0, {2, 3}}, Case{1, {1, 3}}, Case{2, {1, 2}}}) {
    ListNode* nodes[] = {list.AddTail(Item(1)), list.AddTail(Item(2)), list.AddTail(Item(3))};
    list.RemoveAt(nodes[c.removed]);
    EXPECT_EQ(Contents(list), c.left) << "removed index " << c.removed;
    EXPECT_EQ(list.GetHeadPosition()->Prev, nullptr);
    // Two of the three nodes remain, so the head's successor is the tail.
    ListNode* tail = list.GetHeadPosition()->Next;
    EXPECT_EQ(tail->Next, nullptr);
    EXPECT_EQ(tail->Prev, list.GetHeadPosition());
    // Draining between cases gives every case the same three fresh nodes in a list that stays
    // initialised.
    TearDown();
  }
}

TEST_F(ObjectListFixture, GetAtAnswersOnlyIndexesBelowCount) {
  list.AddTail(Item(10));
  list.AddTail(Item(11));
  PVOID payload = Item(99);
  EXPECT_TRUE(list.GetAt(1, &payload));
  EXPECT_EQ(payload, Item(11));
  // Index 2 equals the count and is the first one out of range; -1 checks that a negative LONG is
  // refused as well.
  for (LONG index : {2, 3, -1}) {
    payload = Item(99);
    EXPECT_FALSE(list.GetAt(index, &payload)) << index;
    EXPECT_EQ(payload, Item(99)) << "nothing written for index " << index;
  }
}

TEST_F(ObjectListFixture, RemoveHeadWithoutOutPointerOrOnEmptyListChangesNothing) {
  PVOID payload = nullptr;
  EXPECT_FALSE(list.RemoveHead(&payload));
  list.AddTail(Item(5));
  // With no place to hand back the payload, the head stays in the list and the count stays 1.
  EXPECT_FALSE(list.RemoveHead(static_cast<PVOID*>(nullptr)));
  EXPECT_EQ(list.GetCount(), 1u);
  EXPECT_TRUE(list.RemoveHead(&payload));
  EXPECT_EQ(payload, Item(5));
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(ObjectListFixture, FailedNodeAllocationLeavesListUnchanged) {
  list.AddTail(Item(1));
  // Node allocations under this tag now fail, so both ends must report nullptr without linking
  // anything.
  platform::FailPoolTag(kTagListNode);
  EXPECT_EQ(list.AddTail(Item(2)), nullptr);
  EXPECT_EQ(list.AddHead(Item(0)), nullptr);
  platform::ClearFaults();
  EXPECT_EQ(Contents(list), (std::vector<int>{1}));
}

TEST(KernelMutex, TryLockFailsAtOnceWhileAnotherThreadHoldsIt) {
  CKernelMutex mutex;
  ASSERT_TRUE(mutex.TryLock());
  bool acquiredElsewhere = true;
  std::thread other([&] { acquiredElsewhere = mutex.TryLock(); });
  other.join();
  EXPECT_FALSE(acquiredElsewhere);
  EXPECT_TRUE(mutex.UnlockNonPaged());
  std::thread again([&] {
    acquiredElsewhere = mutex.TryLock();
    if (acquiredElsewhere) mutex.UnlockNonPaged();
  });
  again.join();
  EXPECT_TRUE(acquiredElsewhere);
}

TEST(KernelMutex, OwnerMayLockAgainAndReleasesEachTime) {
  CKernelMutex mutex;
  // The owner's second Lock nests. One Unlock therefore leaves the mutex still held, as the other
  // thread's failing TryLock shows.
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.Lock());
  EXPECT_TRUE(mutex.Unlock());
  bool free = true;
  std::thread other([&] { free = mutex.TryLock(); });
  other.join();
  EXPECT_FALSE(free) << "still held once";
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_FALSE(mutex.LockReserved());
  EXPECT_FALSE(mutex.UnlockReserved());
}

}  // namespace
