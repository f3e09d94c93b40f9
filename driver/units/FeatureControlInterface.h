// FeatureControlInterface: what a feature unit of the second build offers the feature controls
// it creates, one control selector at a time. Channel 0 is the master channel; levels are
// 16.16 fixed-point dB. PASSIVE_LEVEL, synchronous device requests.
#pragma once

#include <portcls.h>

#include "units/FeatureLevels.h"

// Its own IID: the feature units of this build answer FeatureOnOffInterface too (chip effect
// units switch through it), so sharing that interface's IID would hand one the other's table.
// {681BD1E1-9294-496C-9F95-44B93F229C5E}
inline constexpr GUID IID_FeatureControlInterface = {
    0x681BD1E1, 0x9294, 0x496C, {0x9F, 0x95, 0x44, 0xB9, 0x3F, 0x22, 0x9C, 0x5E}};

struct FeatureControlInterface : public IUnknown {
  virtual NTSTATUS GetChannelCount(ULONG selector, ULONG* count) = 0;
  // STATUS_UNSUCCESSFUL when the count cannot be read or the channel is not below it.
  virtual NTSTATUS IsChannelSupported(ULONG selector, ULONG channel, ULONG* flag) = 0;
  virtual NTSTATUS GetBoolValue(ULONG selector, ULONG channel, UCHAR* value) = 0;
  virtual NTSTATUS SetBoolValue(ULONG selector, ULONG channel, UCHAR value) = 0;
  virtual NTSTATUS GetLevelValue(ULONG selector, ULONG channel, LONG* value) = 0;
  virtual NTSTATUS SetLevelValue(ULONG selector, ULONG channel, LONG value) = 0;
  virtual NTSTATUS GetLevelRange(ULONG selector, LONG* maximum, LONG* minimum, LONG* resolution) = 0;
};

// Feature-unit control selectors; bit 7 marks the vendor controls of the unit's vendor block.
constexpr ULONG kSelectorVendorBit = 0x80;

inline bool IsVendorSelector(ULONG selector) { return (selector & kSelectorVendorBit) != 0; }

// The first device channel that supports the selector; STATUS_UNSUCCESSFUL when none does.
inline NTSTATUS FirstSupportedChannel(FeatureControlInterface* feature, ULONG selector, ULONG* channel) {
  ULONG count = 0;
  NTSTATUS status = feature->GetChannelCount(selector, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  for (ULONG c = 0; c < count; ++c) {
    ULONG supported = 0;
    if (NT_SUCCESS(feature->IsChannelSupported(selector, c, &supported)) && supported != 0) {
      *channel = c;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// A level range through Read(channel, width), which asks the first channel that supports the
// selector for it, the level's width in bytes, once the caller's three answers have somewhere to
// go.
template <typename Read>
NTSTATUS ReadLevelRange(FeatureControlInterface* feature, ULONG selector, const LONG* maximum, const LONG* minimum,
                        const LONG* resolution, Read read) {
  if (maximum == nullptr || minimum == nullptr || resolution == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG channel = 0;
  const NTSTATUS status = FirstSupportedChannel(feature, selector, &channel);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return read(channel, IsOneByteLevel(selector) ? 1u : 2u);
}
