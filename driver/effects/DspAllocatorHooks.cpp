// The primitives' allocation hooks: non-paged no-execute pool under the tag "IPP ". The
// count x size entry zero-fills and refuses a product that does not fit 64 bits.
#include <ipps.h>
#include <wdm.h>

#include <cstdint>

#include "effects/EffectsPoolTags.h"

namespace {

void* AllocateBlock(Ipp32u size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, kTagIpp); }

void* AllocateArray(Ipp32u count, Ipp64u size) {
  if (size != 0 && count > UINT64_MAX / size) return nullptr;
  const Ipp64u bytes = static_cast<Ipp64u>(count) * size;
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, static_cast<SIZE_T>(bytes), kTagIpp);
  if (block != nullptr) RtlZeroMemory(block, static_cast<SIZE_T>(bytes));
  return block;
}

// The primitives never grow a block.
void* Reallocate(void*, Ipp32u) { return nullptr; }

void FreeBlock(void* block) {
  if (block != nullptr) ExFreePoolWithTag(block, kTagIpp);
}

}  // namespace

extern "C" const IppAllocatorHooks DspAllocatorHooks = {AllocateBlock, AllocateArray, Reallocate, FreeBlock};
