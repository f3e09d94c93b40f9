// Pool accounting, marker fill, failure injection, lookaside lists and user mappings.
#include <gtest/gtest.h>

#include <testing/platform.h>
#include <wdm.h>

namespace {

TEST(Pool, BlocksAreMarkedNotZeroedAndAccountedByTag) {
  // The multi-character tag is stored so that TagText reads it back as "Temp"; the block holds a
  // non-zero fill marker, not zeros.
  auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'pmeT'));
  ASSERT_NE(block, nullptr);
  EXPECT_NE(block[0], 0);
  auto usage = platform::OutstandingPool();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(platform::TagText(usage[0].tag), "Temp");
  EXPECT_EQ(usage[0].bytes, 16u);
  ExFreePoolWithTag(block, 'pmeT');
  EXPECT_TRUE(platform::OutstandingPool().empty());
}

// The double free and the free of a stack address give exactly two messages before the paged
// allocation at DISPATCH_LEVEL adds a third.
TEST(Pool, DoubleFreeForeignPointerAndPagedPoolAtDispatchAreReported) {
  platform::ScopedViolationCapture capture;
  void* block = ExAllocatePoolWithTag(PagedPool, 8, 'tseT');
  ExFreePool(block);
  ExFreePool(block);
  int local = 0;
  ExFreePool(&local);
  {
    platform::ScopedIrql dispatch;
    EXPECT_EQ(capture.Messages().size(), 2u);
    void* paged = ExAllocatePoolWithTag(PagedPool, 8, 'tseT');
    EXPECT_TRUE(capture.Contains("ExAllocatePoolWithTag(PagedPool) called at IRQL 2"));
    // The paged allocation may still return a block, so it is freed if so.
    if (paged) ExFreePool(paged);
  }
}

// FailCall(Pool, 2) fails only the second pool call. FailPoolTag fails every allocation with that
// tag. CallCount counts all four calls, the failed ones included.
TEST(Pool, TheNthAllocationOrEveryOneOfATagCanFail) {
  platform::FailCall(platform::Fault::Pool, 2);
  void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'AAAA');
  void* second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'AAAA');
  void* third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'AAAA');
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  platform::FailPoolTag('BBBB');
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'BBBB'), nullptr);
  EXPECT_EQ(platform::CallCount(platform::Fault::Pool), 4u);
  ExFreePool(first);
  ExFreePool(third);
}

TEST(Lookaside, EntriesGoBackToTheirOwnListAndAllMustBeBackAtDelete) {
  NPAGED_LOOKASIDE_LIST a, b;
  ExInitializeNPagedLookasideList(&a, nullptr, nullptr, POOL_NX_ALLOCATION, 32, 'LkaA', 0);
  ExInitializeNPagedLookasideList(&b, nullptr, nullptr, POOL_NX_ALLOCATION, 32, 'LkaB', 0);
  void* entry;
  {
    // Allocating from a non-paged lookaside list is allowed at DISPATCH_LEVEL.
    platform::ScopedIrql dispatch;
    entry = ExAllocateFromNPagedLookasideList(&a);
  }
  ASSERT_NE(entry, nullptr);
  platform::ScopedViolationCapture capture;
  // Freeing to the wrong list is reported. The entry then still counts as taken from a, so
  // deleting a reports it, and the test frees it directly at the end.
  ExFreeToNPagedLookasideList(&b, entry);
  EXPECT_TRUE(capture.Contains("did not come from lookaside list"));
  ExDeleteNPagedLookasideList(&a);
  EXPECT_TRUE(capture.Contains("entries not returned"));
  ExDeleteNPagedLookasideList(&b);
  ExFreePool(entry);
}

TEST(Mdl, UserMappingMustBeUndoneInItsOwnProcessBeforeTheMdlIsFreed) {
  void* ring = ExAllocatePoolWithTag(NonPagedPoolNx, 4096, 'gniR');
  PMDL mdl = IoAllocateMdl(ring, 4096, FALSE, TRUE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  PEPROCESS client = platform::CreateUserProcess(false);
  PEPROCESS other = platform::CreateUserProcess(false);
  PVOID user;
  {
    platform::ScopedProcess in(client);
    // Mapped while client is the current process, so the mapping belongs to client.
    user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority | MdlMappingNoExecute);
  }
  ASSERT_NE(user, nullptr);
  platform::ScopedViolationCapture capture;
  {
    platform::ScopedProcess in(other);
    // Unmapping from another process is reported with "from process".
    MmUnmapLockedPages(user, mdl);
  }
  EXPECT_TRUE(capture.Contains("from process"));
  // A second mapping left in place makes IoFreeMdl report "still mapped".
  user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
  IoFreeMdl(mdl);
  EXPECT_TRUE(capture.Contains("still mapped"));
  ExFreePool(ring);
}

TEST(Mdl, InjectedMappingFailureGivesNull) {
  void* ring = ExAllocatePoolWithTag(NonPagedPoolNx, 64, 'gniR');
  PMDL mdl = IoAllocateMdl(ring, 64, FALSE, TRUE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  // Only the first user mapping after this call fails.
  platform::FailCall(platform::Fault::UserMapping, 1);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority), nullptr);
  IoFreeMdl(mdl);
  ExFreePool(ring);
}

// A 32-bit process holds its mappings below 4 GB; what it sees there are the ring's bytes, and
// attaching to it is how another context undoes them.
TEST(Mdl, A32BitProcessMapsBelow4GBAndAnAttachedThreadUnmapsThere) {
  auto* ring = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPoolNx, 256, 'gniR'));
  PMDL mdl = IoAllocateMdl(ring, 256, FALSE, TRUE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  PEPROCESS client = platform::CreateUserProcess(true);
  PVOID user;
  {
    platform::ScopedProcess in(client);
    user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, HighPagePriority);
  }
  const auto address = reinterpret_cast<ULONG_PTR>(user);
  ASSERT_NE(address, 0u);
  // The whole 256-byte mapping must end at or below 0x100000000.
  EXPECT_LE(address + 256, 0x100000000ull);
  ring[10] = 0x5A;
  // Writes to the ring are visible through client's view of the mapping.
  auto* view = static_cast<uint8_t*>(platform::UserMappingView(client, address, 256));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[10], 0x5A);
  // A 257-byte view runs past the mapping, and another process has no mapping at that address, so
  // both return null.
  EXPECT_EQ(platform::UserMappingView(client, address, 257), nullptr);
  EXPECT_EQ(platform::UserMappingView(platform::CreateUserProcess(true), address, 1), nullptr);

  KAPC_STATE apc;
  // Attaching makes client the current process, so the unmap runs in the process that owns the
  // mapping; detaching returns to the system process.
  KeStackAttachProcess(client, &apc);
  EXPECT_EQ(PsGetCurrentProcess(), client);
  MmUnmapLockedPages(user, mdl);
  KeUnstackDetachProcess(&apc);
  EXPECT_EQ(PsGetCurrentProcess(), platform::SystemProcess());
  EXPECT_EQ(platform::UserMappingView(client, address, 1), nullptr);
  IoFreeMdl(mdl);
  ExFreePool(ring);
}

}  // namespace
