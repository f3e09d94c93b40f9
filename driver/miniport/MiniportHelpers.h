// Helpers shared by the miniports: zero-filled pool blocks, frees and releases that clear their
// pointer, creation in the PortCls create-instance form, the kept device power state.
#pragma once

#include <portcls.h>

#include <algorithm>

namespace miniport {

using std::max;
using std::min;

template <typename T>
T* AllocateZeroed(POOL_TYPE poolType, SIZE_T count, ULONG tag) {
  if (count == 0 || count > static_cast<SIZE_T>(-1) / sizeof(T)) {
    return nullptr;
  }
  auto* block = static_cast<T*>(ExAllocatePoolWithTag(poolType, count * sizeof(T), tag));
  if (block != nullptr) {
    RtlZeroMemory(block, count * sizeof(T));
  }
  return block;
}

template <typename T>
void FreeAndClear(T*& block) {
  if (block != nullptr) {
    ExFreePool(const_cast<void*>(static_cast<const void*>(block)));
    block = nullptr;
  }
}

template <typename T>
void ReleaseAndClear(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// Allocates the object zero-filled from the given pool and hands out its first face with one
// reference (the miniports are never aggregated, so it answers for the object itself).
template <typename Miniport, typename Face, typename... Args>
NTSTATUS CreateMiniport(PUNKNOWN* unknown, POOL_TYPE poolType, ULONG tag, Args... args) {
  if (unknown == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *unknown = nullptr;
  auto* miniport = new (poolType, tag) Miniport(args...);
  if (miniport == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *unknown = static_cast<Face*>(miniport);
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

// D0..D3 are kept as 1..4; anything else is ignored.
inline void KeepDevicePowerState(ULONG& kept, POWER_STATE newState) {
  const ULONG state = static_cast<ULONG>(newState.DeviceState);
  if (state >= 1 && state <= 4 && state != kept) {
    kept = state;
  }
}

}  // namespace miniport
