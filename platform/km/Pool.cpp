// Pool with per-tag accounting, marker fill and failure injection; lookaside lists; MDLs and
// their user-mode mappings.
#include <cstdlib>
#include <map>
#include <set>

#include "Layer.h"

namespace platform::detail {
namespace {

// Fill byte written over a block just before it is freed.
constexpr unsigned char kFreedMarker = 0xDD;

// What the pool keeps for each live block: freeing needs the size to fill it, the tag to check it
// and the type to check the IRQL.
struct Block {
  ULONG tag;
  SIZE_T size;
  POOL_TYPE type;
};

// Entries handed out by one lookaside list and not yet returned; frees are checked against this
// set.
struct LookasideRecord {
  std::set<PVOID> outstanding;
};

// One user-mode mapping of an MDL into one process.
struct Mapping {
  PVOID address;  // in the process
  PEPROCESS process;
  PVOID view;  // the same bytes as the kernel sees them
  SIZE_T bytes;
};

// A 32-bit process's mappings lie below 4 GB, as in a WOW64 process: such a process only
// holds 32-bit addresses.
constexpr ULONG_PTR kLow32MappingBase = 0x20000000;
// Each 32-bit mapping starts on a boundary of this size.
constexpr ULONG_PTR kLow32MappingAlignment = 0x10000;
// Next free low address; it only grows until ResetPool.
ULONG_PTR gNextLow32Mapping = kLow32MappingBase;

// Hung off MDL::LayerState; lists the process mappings the MDL still has.
struct MdlRecord {
  std::vector<Mapping> mappings;
};

// Every live block, lookaside list and MDL, guarded by gPoolMutex; the sets also let calls tell
// real objects from stray pointers.
struct PoolState {
  std::map<PVOID, Block> blocks;
  std::set<LookasideRecord*> lookasides;
  std::set<PMDL> mdls;
};
std::mutex gPoolMutex;
PoolState gPool;

// Treats pool types with the low bit set as paged: PagedPool (1) is paged, NonPagedPool (0) is
// not.
bool IsPaged(POOL_TYPE type) { return (static_cast<ULONG>(type) & 1) != 0; }

// Frees everything still live, including MDL records, and rewinds the low mapping address so each
// run hands out the same 32-bit addresses.
void ResetPool() {
  std::lock_guard<std::mutex> guard(gPoolMutex);
  for (auto& [block, info] : gPool.blocks) std::free(block);
  gPool.blocks.clear();
  for (auto* record : gPool.lookasides) delete record;
  gPool.lookasides.clear();
  for (PMDL mdl : gPool.mdls) {
    delete static_cast<MdlRecord*>(mdl->LayerState);
    delete mdl;
  }
  gPool.mdls.clear();
  gNextLow32Mapping = kLow32MappingBase;
}

// Reports leaks as one line per tag, plus lookaside lists not deleted, MDLs not freed and mappings
// not undone.
void CheckPool(std::vector<std::string>& problems) {
  std::lock_guard<std::mutex> guard(gPoolMutex);
  std::map<ULONG, std::pair<uint64_t, uint64_t>> byTag;
  for (auto& [block, info] : gPool.blocks) {
    byTag[info.tag].first++;
    byTag[info.tag].second += info.size;
  }
  for (auto& [tag, usage] : byTag) {
    problems.push_back(Format("pool tag '%s': %llu block(s), %llu byte(s) not freed", platform::TagText(tag).c_str(),
                              (unsigned long long)usage.first, (unsigned long long)usage.second));
  }
  if (!gPool.lookasides.empty())
    problems.push_back(Format("%zu lookaside list(s) not deleted", gPool.lookasides.size()));
  size_t mappings = 0;
  // Mappings are counted across every MDL not yet freed.
  for (PMDL mdl : gPool.mdls) mappings += static_cast<MdlRecord*>(mdl->LayerState)->mappings.size();
  if (!gPool.mdls.empty()) problems.push_back(Format("%zu MDL(s) not freed", gPool.mdls.size()));
  if (mappings) problems.push_back(Format("%zu user mapping(s) not undone", mappings));
}

const bool gRegistered = RegisterModule({"pool", ResetPool, CheckPool});

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

// Checks the IRQL for the pool type first, then may inject a failure by tag, and only then
// allocates and records the block.
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  if (IsPaged(poolType)) {
    RequireIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag(PagedPool)");
    RequireNoSpinLock("ExAllocatePoolWithTag(PagedPool)");
  } else {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  }
  if (ShouldFail(platform::Fault::Pool, tag)) return nullptr;
  // A zero-byte request still gets a distinct non-null block; its recorded size stays 0.
  PVOID block = std::malloc(numberOfBytes ? numberOfBytes : 1);
  if (!block) return nullptr;
  // New bytes are filled with a marker, so code that reads before writing sees that pattern.
  std::memset(block, kFreshMarker, numberOfBytes);
  std::lock_guard<std::mutex> guard(gPoolMutex);
  gPool.blocks[block] = Block{tag, numberOfBytes, poolType};
  return block;
}

PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes) {
  return ExAllocatePoolWithTag(poolType, numberOfBytes, ' mdW');
}

// Shared by both free functions; expectedTag is null for ExFreePool, which checks no tag.
static void FreeBlock(PVOID block, const ULONG* expectedTag, const char* function) {
  RequireIrqlAtMost(DISPATCH_LEVEL, function);
  if (!block) {
    Violation("%s(NULL)", function);
    return;
  }
  Block info;
  {
    std::lock_guard<std::mutex> guard(gPoolMutex);
    auto it = gPool.blocks.find(block);
    if (it == gPool.blocks.end()) {
      // An address not in the map is reported and left alone, so a second free never reaches
      // std::free.
      Violation("%s of %p, which is not a pool block (freed twice, or not from pool)", function, block);
      return;
    }
    info = it->second;
    // A tag mismatch is reported, but the block is still freed.
    if (expectedTag && *expectedTag != info.tag) {
      Violation("%s of a '%s' block with tag '%s'", function, platform::TagText(info.tag).c_str(),
                platform::TagText(*expectedTag).c_str());
    }
    // The paged check uses the type recorded at allocation, since ExFreePool is given no type.
    if (IsPaged(info.type) && Self().irql > APC_LEVEL) {
      Violation("%s of paged pool at IRQL %u", function, Self().irql);
    }
    gPool.blocks.erase(it);
  }
  // Filling before std::free overwrites the contents, so a stale pointer read before the memory is
  // reused sees the freed marker.
  std::memset(block, kFreedMarker, info.size);
  std::free(block);
}

void ExFreePool(PVOID block) { FreeBlock(block, nullptr, "ExFreePool"); }
void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, &tag, "ExFreePoolWithTag"); }

namespace platform {

// Totals by tag, ordered by tag value as the map sorts them.
std::vector<PoolUsage> OutstandingPool() {
  std::lock_guard<std::mutex> guard(gPoolMutex);
  std::map<ULONG, PoolUsage> byTag;
  for (auto& [block, info] : gPool.blocks) {
    PoolUsage& usage = byTag[info.tag];
    usage.tag = info.tag;
    usage.count++;
    usage.bytes += info.size;
  }
  std::vector<PoolUsage> out;
  for (auto& [tag, usage] : byTag) out.push_back(usage);
  return out;
}

// Example: 0x00004241 reads as "AB", taking byte 0x41 and then 0x42, after which a zero byte stops
// it. Bytes outside printable ASCII become '?'.
std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    // A tag reads in memory order, lowest byte first.
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    if (c == 0) break;
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  return text;
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// Lookaside lists
void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG, SIZE_T size, ULONG tag, USHORT) {
  // Depth and flags are ignored; every entry comes from the allocate callback or from pool
  // directly, so nothing is cached.
  auto* record = new LookasideRecord;
  lookaside->LayerList = record;
  lookaside->Allocate = allocate;
  lookaside->Free = free;
  lookaside->Size = static_cast<ULONG>(size);
  lookaside->Tag = tag;
  // The list always allocates from nonpaged NX pool.
  lookaside->Type = NonPagedPoolNx;
  std::lock_guard<std::mutex> guard(gPoolMutex);
  // Registered so that later calls can tell an initialised list from raw memory.
  gPool.lookasides.insert(record);
}

// Returns null and reports when the list was never initialised or has been deleted.
static LookasideRecord* RecordOf(PNPAGED_LOOKASIDE_LIST lookaside, const char* function) {
  auto* record = static_cast<LookasideRecord*>(lookaside->LayerList);
  std::lock_guard<std::mutex> guard(gPoolMutex);
  if (!gPool.lookasides.count(record)) {
    Violation("%s on lookaside list %p, which is not initialised", function, (void*)lookaside);
    return nullptr;
  }
  return record;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "ExAllocateFromNPagedLookasideList");
  LookasideRecord* record = RecordOf(lookaside, "ExAllocateFromNPagedLookasideList");
  // A fault may be injected here on top of any pool fault the allocation itself hits.
  if (!record || ShouldFail(platform::Fault::Lookaside)) return nullptr;
  PVOID entry = lookaside->Allocate ? lookaside->Allocate(lookaside->Type, lookaside->Size, lookaside->Tag)
                                    : ExAllocatePoolWithTag(lookaside->Type, lookaside->Size, lookaside->Tag);
  if (!entry) return nullptr;
  std::lock_guard<std::mutex> guard(gPoolMutex);
  // Tracked so that a free to the wrong list, or a second free, is caught.
  record->outstanding.insert(entry);
  return entry;
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside, PVOID entry) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreeToNPagedLookasideList");
  LookasideRecord* record = RecordOf(lookaside, "ExFreeToNPagedLookasideList");
  if (!record) return;
  {
    std::lock_guard<std::mutex> guard(gPoolMutex);
    // An entry the list did not hand out is reported and not freed.
    if (!record->outstanding.erase(entry)) {
      Violation("ExFreeToNPagedLookasideList of %p, which did not come from lookaside list %p", entry,
                (void*)lookaside);
      return;
    }
  }
  // Freed outside the lock, through the list's free callback if it has one.
  if (lookaside->Free)
    lookaside->Free(entry);
  else
    ExFreePool(entry);
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST lookaside) {
  LookasideRecord* record = RecordOf(lookaside, "ExDeleteNPagedLookasideList");
  if (!record) return;
  std::lock_guard<std::mutex> guard(gPoolMutex);
  // Leftover entries are reported, but the list is deleted anyway and those entries stay
  // allocated.
  if (!record->outstanding.empty()) {
    Violation("ExDeleteNPagedLookasideList of list %p with %zu entries not returned", (void*)lookaside,
              record->outstanding.size());
  }
  gPool.lookasides.erase(record);
  delete record;
  // Cleared so that any later use of the list fails the lookup in RecordOf.
  lookaside->LayerList = nullptr;
}

// ---------------------------------------------------------------------------------------------
// MDLs and mappings
static MdlRecord* MdlRecordOf(PMDL mdl, const char* function) {
  // Null, freed or foreign MDLs are reported and yield null, and each caller then stops.
  std::lock_guard<std::mutex> guard(gPoolMutex);
  if (!mdl || !gPool.mdls.count(mdl)) {
    Violation("%s on %p, which is not an allocated MDL", function, (void*)mdl);
    return nullptr;
  }
  return static_cast<MdlRecord*>(mdl->LayerState);
}

// The MDL describes the buffer as it is; no pages are probed or locked, and the flags start clear.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN, BOOLEAN, PIRP) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
  if (ShouldFail(platform::Fault::Mdl)) return nullptr;
  auto* mdl = new MDL{};
  auto address = reinterpret_cast<ULONG_PTR>(virtualAddress);
  // Splits the address at the page boundary: with 4 KB pages, 0x12345 gives StartVa 0x12000 and
  // ByteOffset 0x345.
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
  mdl->ByteCount = length;
  mdl->LayerState = new MdlRecord;
  std::lock_guard<std::mutex> guard(gPoolMutex);
  gPool.mdls.insert(mdl);
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  MdlRecord* record = MdlRecordOf(mdl, "IoFreeMdl");
  if (!record) return;
  std::lock_guard<std::mutex> guard(gPoolMutex);
  // Freeing a still-mapped MDL is reported, and its mappings go with it.
  if (!record->mappings.empty()) {
    Violation("IoFreeMdl of MDL %p that is still mapped into %zu process(es)", (void*)mdl, record->mappings.size());
  }
  gPool.mdls.erase(mdl);
  delete record;
  delete mdl;
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  if (!MdlRecordOf(mdl, "MmBuildMdlForNonPagedPool")) return;
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  // The system address is the buffer address itself.
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
  MdlRecord* record = MdlRecordOf(mdl, "MmMapLockedPagesSpecifyCache");
  if (!record) return nullptr;
  // A kernel-mode mapping is the buffer itself and is not recorded, so it needs no unmapping.
  if (accessMode == KernelMode) return MmGetMdlVirtualAddress(mdl);
  RequireIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
  // The pages must have been made resident, by MmBuildMdlForNonPagedPool or by locking; a
  // violation is reported, but the mapping still goes ahead.
  if (!(mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_LOCKED))) {
    Violation("MmMapLockedPagesSpecifyCache of MDL %p whose pages were never made resident", (void*)mdl);
  }
  if (platform::detail::ShouldFail(platform::Fault::UserMapping)) return nullptr;
  PVOID view = MmGetMdlVirtualAddress(mdl);
  PEPROCESS process = PsGetCurrentProcess();
  std::lock_guard<std::mutex> guard(gPoolMutex);
  PVOID address = view;
  // A 64-bit process sees the same address as the kernel; a 32-bit one gets the next low slot,
  // keeping the page offset.
  if (process->Is32Bit) {
    address = reinterpret_cast<PVOID>(gNextLow32Mapping + mdl->ByteOffset);
    const ULONG_PTR span = mdl->ByteOffset + mdl->ByteCount + kLow32MappingAlignment;
    // Advances by the span rounded down to the alignment, which is always more than offset plus
    // length: ByteOffset 0x100 and ByteCount 0x2000 give a span of 0x12100, so the next slot is
    // 0x10000 further on.
    gNextLow32Mapping += span - span % kLow32MappingAlignment;
  }
  record->mappings.push_back(Mapping{address, process, view, mdl->ByteCount});
  return address;
}

void MmUnmapLockedPages(PVOID baseAddress, PMDL mdl) {
  MdlRecord* record = MdlRecordOf(mdl, "MmUnmapLockedPages");
  if (!record) return;
  PEPROCESS current = PsGetCurrentProcess();
  std::lock_guard<std::mutex> guard(gPoolMutex);
  for (auto it = record->mappings.begin(); it != record->mappings.end(); ++it) {
    // Matches by address only; unmapping from another process is reported, but the mapping is
    // still removed.
    if (it->address != baseAddress) continue;
    if (it->process != current) {
      Violation("MmUnmapLockedPages of a mapping of process %u from process %u", it->process->ProcessId,
                current->ProcessId);
    }
    record->mappings.erase(it);
    return;
  }
  Violation("MmUnmapLockedPages of %p, which MDL %p does not map", baseAddress, (void*)mdl);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if (!MdlRecordOf(mdl, "MmGetSystemAddressForMdlSafe")) return nullptr;
  // Sets the system address on first use if MmBuildMdlForNonPagedPool did not.
  if (!mdl->MappedSystemVa) mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  return mdl->MappedSystemVa;
}

namespace platform {

// Translates a range in a process into the kernel-side bytes behind a user mapping, or null when
// no single mapping holds all of it. The checks subtract rather than add, so a large address or
// size cannot wrap: in a 0x100-byte mapping, offset 0x80 allows at most 0x80 bytes.
PVOID UserMappingView(PEPROCESS process, ULONG_PTR address, SIZE_T bytes) {
  std::lock_guard<std::mutex> guard(detail::gPoolMutex);
  for (PMDL mdl : detail::gPool.mdls) {
    for (const auto& mapping : static_cast<detail::MdlRecord*>(mdl->LayerState)->mappings) {
      const auto base = reinterpret_cast<ULONG_PTR>(mapping.address);
      if (mapping.process != process || address < base || address - base > mapping.bytes ||
          bytes > mapping.bytes - (address - base)) {
        continue;
      }
      return static_cast<PUCHAR>(mapping.view) + (address - base);
    }
  }
  return nullptr;
}

}  // namespace platform
