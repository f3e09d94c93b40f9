// The UAC2 feature unit's FeatureControlInterface (CUR and RANGE, two bits per control and
// channel), which the second build's feature controls drive. Paged, PASSIVE_LEVEL.
#include "uac2/USB20FeatureUnit.h"
#include "common/HalTrace.h"
#include "uac2/Uac2Requests.h"
#include "units/FeatureLevels.h"

namespace {

// The channel count is (bLength - kFixedFields) / kEntryBytes. For example, bLength 14 gives (14 -
// 6) / 4 = 2.
constexpr ULONG kFixedFields = 6;  // through bSourceID, plus iFeature
constexpr ULONG kControlsOffset = 5;
constexpr ULONG kVendorEntriesOffset = 18;
constexpr ULONG kEntryBytes = 4;

}  // namespace

// *Count is zeroed before the checks, so a failure past the null check leaves 0. Vendor selectors
// count the 4-byte entries after offset 18 of the vendor block, so 26 bytes give 2 entries.
NTSTATUS CUSB20FeatureUnit::GetChannelCount(ULONG Selector, ULONG* Count) {
  if (Count == nullptr || !HasDescriptor()) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 0;
  if (IsVendorSelector(Selector)) {
    if (m_VendorBlock == nullptr || m_VendorBytes < kVendorEntriesOffset) {
      return STATUS_INVALID_PARAMETER;
    }
    *Count = (m_VendorBytes - kVendorEntriesOffset) / kEntryBytes;
    return STATUS_SUCCESS;
  }
  if (m_Descriptor[0] < kFixedFields) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = (m_Descriptor[0] - kFixedFields) / kEntryBytes;
  return STATUS_SUCCESS;
}

// A channel at or beyond the count fails, and a control outside 1..16 succeeds with Flag 0.
NTSTATUS CUSB20FeatureUnit::IsChannelSupported(ULONG Selector, ULONG Channel, ULONG* Flag) {
  if (Flag == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Flag = 0;
  ULONG count = 0;
  if (!NT_SUCCESS(GetChannelCount(Selector, &count)) || Channel >= count) {
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG control = Selector & 0x7F;
  if (control == 0 || control > 16) {
    return STATUS_SUCCESS;
  }
  // Control n occupies bits 2n-2 and 2n-1 of the channel's 32-bit entry; for example, control 2 is
  // bits 2-3, and either bit set marks the channel supported.
  const UCHAR* entry = IsVendorSelector(Selector) ? m_VendorBlock + kVendorEntriesOffset + kEntryBytes * Channel
                                                  : m_Descriptor + kControlsOffset + kEntryBytes * Channel;
  *Flag = ((Uac2U32(entry) >> (2 * control - 2)) & 3) != 0 ? 1 : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB20FeatureUnit::GetBoolValue(ULONG Selector, ULONG Channel, UCHAR* Value) {
  return ReadSwitch(Value, [&](UCHAR* byte) { return Request(TRUE, kUac2Cur, Selector, Channel, byte, 1); });
}

// Writes are refused unless IsHostProgrammable allows this selector and channel.
NTSTATUS CUSB20FeatureUnit::SetBoolValue(ULONG Selector, ULONG Channel, UCHAR Value) {
  if (!IsHostProgrammable(Selector, Channel)) {
    return STATUS_INVALID_PARAMETER;
  }
  return Request(FALSE, kUac2Cur, Selector, Channel, &Value, 1);
}

// Vendor levels are read with a vendor request, everything else with class requests.
NTSTATUS CUSB20FeatureUnit::GetLevelValue(ULONG Selector, ULONG Channel, LONG* Value) {
  return ReadLevel(Selector, Value, [&](UCHAR* bytes, ULONG length) {
    return Request(TRUE, kUac2Cur, Selector, Channel, bytes, length, IsVendorSelector(Selector) ? TRUE : FALSE);
  });
}

// The same programmability check guards level writes; WriteLevel turns Value into the request
// bytes.
NTSTATUS CUSB20FeatureUnit::SetLevelValue(ULONG Selector, ULONG Channel, LONG Value) {
  if (!IsHostProgrammable(Selector, Channel)) {
    return STATUS_INVALID_PARAMETER;
  }
  return WriteLevel(Selector, Value, [&](UCHAR* bytes, ULONG length) {
    return Request(FALSE, kUac2Cur, Selector, Channel, bytes, length);
  });
}

// The range is the first subrange: wNumSubRanges, then MIN, MAX and RES of the level's width.
NTSTATUS CUSB20FeatureUnit::GetLevelRange(ULONG Selector, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  // The request asks for 2 + 3 * width bytes, which is the count word plus MIN, MAX and RES. A
  // width of 2 gives 8 bytes, filling answer.
  return ReadLevelRange(this, Selector, Maximum, Minimum, Resolution, [&](ULONG channel, ULONG width) {
    UCHAR answer[8] = {};
    const NTSTATUS status = Request(TRUE, kUac2Range, Selector, channel, answer, 2 + 3 * width);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    // wNumSubRanges is little-endian, and a device that reports zero subranges has no range to
    // use, so this fails rather than returning zeros.
    if ((answer[0] | (answer[1] << 8)) == 0) {
      HalTraceError("CUSB20FeatureUnit::GetLevelRange unit %u selector %u: no subrange", m_UnitId, Selector);
      return STATUS_UNSUCCESSFUL;
    }
    *Minimum = LevelFromDevice(answer + 2, width);
    *Maximum = LevelFromDevice(answer + 2 + width, width);
    *Resolution = LevelFromDevice(answer + 2 + 2 * width, width);
    return STATUS_SUCCESS;
  });
}
