// FeatureControlInterface: what a feature unit of the second build offers the feature controls
// it creates, one control selector at a time. Channel 0 is the master channel; levels are
// 16.16 fixed-point dB. PASSIVE_LEVEL, synchronous device requests.
#pragma once

#include <portcls.h>

#include "FeatureLevels.h"

// {AE45E80C-D8A3-4E59-B8DF-C0EC0B62F3CC}
inline constexpr GUID IID_FeatureControlInterface = {
    0xAE45E80C, 0xD8A3, 0x4E59, {0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC}};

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
