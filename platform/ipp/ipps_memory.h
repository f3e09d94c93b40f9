// The primitives' own allocations: blocks taken through the linking program's hooks, aligned
// for vector loads, with the hook's block kept just before the aligned address.
#pragma once

#include <ipps.h>

#include <cstddef>

namespace ipp_internal {

constexpr size_t kAlignment = 32;

// Zero-filled, aligned block of bytes; null when the hook refuses or the size is too large.
void* AllocateAligned(size_t bytes);
void FreeAligned(void* block);

}  // namespace ipp_internal
