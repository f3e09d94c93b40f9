// ippsMalloc_32f and the InitAlloc calls take memory only through DspAllocatorHooks, which the
// program that links the primitives defines (the driver: non-paged pool, tag "IPP ").
#include "ipps_memory.h"

#include <cstdint>
#include <cstring>

namespace ipp_internal {

namespace {

// The hooks take 32-bit sizes; the slack holds the original block's address and the alignment.
constexpr uint64_t kSlack = 40;

void* Align(void* raw) {
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (base + sizeof(void*) + kAlignment - 1) & ~(uintptr_t{kAlignment} - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void* AllocateRaw(uint64_t bytes) {
  if (bytes > UINT32_MAX - kSlack || DspAllocatorHooks.Allocate == nullptr) return nullptr;
  void* raw = DspAllocatorHooks.Allocate(static_cast<Ipp32u>(bytes + kSlack));
  return raw == nullptr ? nullptr : Align(raw);
}

}  // namespace

void* AllocateAligned(size_t bytes) {
  void* block = AllocateRaw(bytes);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void FreeAligned(void* block) {
  if (block == nullptr || DspAllocatorHooks.Free == nullptr) return;
  DspAllocatorHooks.Free(static_cast<void**>(block)[-1]);
}

}  // namespace ipp_internal

Ipp32f* ippsMalloc_32f(int len) {
  if (len <= 0) return nullptr;
  return static_cast<Ipp32f*>(ipp_internal::AllocateRaw(static_cast<uint64_t>(len) * sizeof(Ipp32f)));
}

void ippsFree(void* block) { ipp_internal::FreeAligned(block); }
