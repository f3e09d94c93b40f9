/*
 * Allocates zero-filled tagged pool blocks and frees them; freeing null does nothing.
 */
#include "common/PoolHelpers.h"

PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE poolType, ULONG tag) {
  PVOID block = ExAllocatePoolWithTag(poolType, size, tag);
  if (block != nullptr) RtlZeroMemory(block, size);
  return block;
}

void FreeTaggedPool(PVOID block) {
  if (block != nullptr) ExFreePool(block);
}
