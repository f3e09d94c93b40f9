// The UAC1 feature unit's FeatureControlInterface, which the second build's feature controls
// drive one control selector at a time. Paged, PASSIVE_LEVEL.
#include "uac1/USB10FeatureUnit.h"
#include "uac1/Uac1Requests.h"
#include "units/FeatureLevels.h"

namespace {

// Descriptor bytes that are not per-channel control entries; bLength minus this leaves only the
// bmaControls array.
constexpr ULONG kFixedFields = 7;  // through bControlSize, plus iFeature
constexpr ULONG kControlsOffset = 6;
// In the vendor control block, byte 18 holds the size of one entry and the entries start at byte
// 19.
constexpr ULONG kVendorEntriesOffset = 19;
constexpr ULONG kVendorEntrySizeOffset = 18;

}  // namespace

// Counts channel entries by dividing the bytes left for entries by the size of one entry. For
// example, bLength 13 with bControlSize 2 gives (13 - 7) / 2 = 3 entries, and a vendor block of 25
// bytes with entry size 2 gives (25 - 19) / 2 = 3.
NTSTATUS CUSB10FeatureUnit::GetChannelCount(ULONG Selector, ULONG* Count) {
  if (Count == nullptr || !HasDescriptor()) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 0;
  ULONG bytes = 0;
  ULONG size = 0;
  if (IsVendorSelector(Selector)) {
    if (m_VendorBlock == nullptr || m_VendorBytes < kVendorEntriesOffset) {
      return STATUS_INVALID_PARAMETER;
    }
    bytes = m_VendorBytes - kVendorEntriesOffset;
    size = m_VendorBlock[kVendorEntrySizeOffset];
  } else {
    if (m_Descriptor[0] < kFixedFields) {
      return STATUS_INVALID_PARAMETER;
    }
    bytes = m_Descriptor[0] - kFixedFields;
    size = m_Descriptor[5];
  }
  // A zero entry size would divide by zero below.
  if (size == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = bytes / size;
  return STATUS_SUCCESS;
}

// The control bits of a channel: bmaControls (one byte, else a u16), or the vendor block's u16.
NTSTATUS CUSB10FeatureUnit::ControlBits(ULONG Selector, ULONG Channel, ULONG* Bits) {
  ULONG count = 0;
  // GetChannelCount checks that the descriptor exists and supplies the bound; keeping Channel
  // below the count keeps the entry read inside the descriptor or block.
  if (!NT_SUCCESS(GetChannelCount(Selector, &count)) || Channel >= count) {
    return STATUS_UNSUCCESSFUL;
  }
  if (IsVendorSelector(Selector)) {
    // Only two-byte vendor entries carry control bits.
    *Bits = 0;
    // One-byte vendor entries yield 0, so IsChannelSupported reports every selector on them as
    // unsupported.
    if (m_VendorBlock[kVendorEntrySizeOffset] == 2) {
      const UCHAR* entry = m_VendorBlock + kVendorEntriesOffset + 2 * Channel;
      *Bits = ULONG(entry[0] | (entry[1] << 8));
    }
    return STATUS_SUCCESS;
  }
  const ULONG size = m_Descriptor[5];
  const UCHAR* entry = m_Descriptor + kControlsOffset + size * Channel;
  *Bits = size == 1 ? entry[0] : ULONG(entry[0] | (entry[1] << 8));
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10FeatureUnit::IsChannelSupported(ULONG Selector, ULONG Channel, ULONG* Flag) {
  if (Flag == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Flag = 0;
  ULONG bits = 0;
  NTSTATUS status = ControlBits(Selector, Channel, &bits);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Selector 1 maps to bit 0, selector 2 to bit 1, and so on. Selector 0 (or 0x80) wraps to
  // 0xFFFFFFFF and fails the bit < 16 test, which yields 0.
  const ULONG bit = (Selector & 0x7F) - 1;
  *Flag = (bit < 16 && (bits & (1u << bit)) != 0) ? 1 : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10FeatureUnit::GetBoolValue(ULONG Selector, ULONG Channel, UCHAR* Value) {
  // A one-byte GET_CUR; selectors with the vendor bit go out as vendor requests and all others as
  // class requests.
  return ReadSwitch(
      Value, [&](UCHAR* byte) { return Request(IsVendorSelector(Selector), kUac1GetCur, Selector, Channel, byte, 1); });
}

NTSTATUS CUSB10FeatureUnit::SetBoolValue(ULONG Selector, ULONG Channel, UCHAR Value) {
  return Request(IsVendorSelector(Selector), kUac1SetCur, Selector, Channel, &Value, 1);
}

NTSTATUS CUSB10FeatureUnit::GetLevelValue(ULONG Selector, ULONG Channel, LONG* Value) {
  return ReadLevel(Selector, Value, [&](UCHAR* bytes, ULONG length) {
    return Request(IsVendorSelector(Selector), kUac1GetCur, Selector, Channel, bytes, length);
  });
}

// Vendor levels are still written with a class request.
NTSTATUS CUSB10FeatureUnit::SetLevelValue(ULONG Selector, ULONG Channel, LONG Value) {
  return WriteLevel(Selector, Value, [&](UCHAR* bytes, ULONG length) {
    return Request(FALSE, kUac1SetCur, Selector, Channel, bytes, length);
  });
}

NTSTATUS CUSB10FeatureUnit::GetLevelRange(ULONG Selector, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  // The lambda issues GET_MAX, GET_MIN and GET_RES in that order for the channel and length
  // ReadLevelRange picks. The first failure returns before any output is written.
  return ReadLevelRange(this, Selector, Maximum, Minimum, Resolution, [&](ULONG channel, ULONG length) {
    const UCHAR requests[] = {kUac1GetMax, kUac1GetMin, kUac1GetRes};
    LONG values[3] = {};
    for (ULONG i = 0; i < 3; ++i) {
      UCHAR bytes[2] = {};
      const NTSTATUS status = Request(IsVendorSelector(Selector), requests[i], Selector, channel, bytes, length);
      if (!NT_SUCCESS(status)) {
        return status;
      }
      values[i] = LevelFromDevice(bytes, length);
    }
    *Maximum = values[0];
    *Minimum = values[1];
    *Resolution = values[2];
    return STATUS_SUCCESS;
  });
}
