// The second build's UAC2 feature unit: its FeatureControlInterface (CUR and RANGE, two bits per
// control and channel) and the initialisation that creates one feature control per supported
// selector. Paged, PASSIVE_LEVEL.
#include "FeatureControls.h"
#include "USB20FeatureUnit.h"
#include "Uac1Trace.h"
#include "Uac2Requests.h"

namespace {

// The fixed part of the class descriptor is the five bytes through bSourceID plus the trailing
// iFeature byte. A bLength of 18 therefore leaves 12 bytes, which is three 4-byte control entries.
constexpr ULONG kFixedFields = 6;  // through bSourceID, plus iFeature
// The first control entry of the class descriptor starts right after bSourceID, which
// InitFeatureUnit reads as byte 4.
constexpr ULONG kControlsOffset = 5;
// Vendor entries start 18 bytes into the vendor block. GetChannelCount rejects a shorter block so
// that its subtraction cannot wrap.
constexpr ULONG kVendorEntriesOffset = 18;
// Each entry is one 32-bit bitmap, enough for 16 two-bit control fields. This is why
// IsChannelSupported stops at control 16.
constexpr ULONG kEntryBytes = 4;

// In creation order.
constexpr ULONG kUac2Selectors[] = {1, 2, 3, 4, 5, 7, 10, 12, 144, 130, 141, 142};
// Handed unchanged to CreateFeatureControl for each control this unit creates.
constexpr FeatureControlPool kUac2ControlPool = {kTagUa20, STATUS_INSUFFICIENT_RESOURCES};

// The vendor bit switches both the entry table (the vendor block instead of the descriptor) and,
// for level reads, the request kind.
bool IsVendor(ULONG selector) { return (selector & kSelectorVendorBit) != 0; }

}  // namespace

// Each selector is tried in the table's order. A selector whose channel count fails, or which has
// no supported channel, is skipped without error. A failing CreateFeatureControl ends the walk
// with its status.
NTSTATUS CUSB20FeatureUnit::InitFeatureUnit() {
    PAGED_CODE();
    m_TypeCode = kUac2FeatureUnit;
    const ULONG source = m_Descriptor[4];
    NTSTATUS status = InitSourceIds(1, &source);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // nextId starts at the HAL's unit count and is passed by pointer to CreateFeatureControl. The
    // copy taken before each call is the id that gets recorded for that control.
    ULONG nextId = m_Hal->GetUnitCount();
    for (ULONG selector : kUac2Selectors) {
        ULONG channels = 0;
        if (!NT_SUCCESS(GetChannelCount(selector, &channels))) {
            continue;
        }
        ULONG supported = 0;
        // The scan stops at the first supported channel. Its status is ignored because
        // IsChannelSupported zeroes the flag first, so a failed call reads as unsupported.
        for (ULONG channel = 0; channel < channels && supported == 0; ++channel) {
            IsChannelSupported(selector, channel, &supported);
        }
        if (supported == 0) {
            continue;
        }
        const ULONG id = nextId;
        status = CreateFeatureControl(this, m_Hal, kUac2ControlPool, selector, &nextId);
        if (!NT_SUCCESS(status)) {
            Uac1TraceError("CUSB20FeatureUnit::InitFeatureUnit unit %u selector %u: %x", m_UnitId, selector, status);
            return status;
        }
        // The status interrupt names the control; its refresh finds the unit by these.
        if (m_SubUnitCount < kMaxSubUnits) {
            // Once kMaxSubUnits entries are recorded, further controls are still created but are
            // not entered here.
            m_SubUnitControls[m_SubUnitCount] = selector;
            m_SubUnitIds[m_SubUnitCount] = id;
            ++m_SubUnitCount;
        }
    }
    // Success also when every selector was skipped and no control was created.
    return STATUS_SUCCESS;
}

// The count is the number of whole 4-byte entries, with any trailing partial bytes dropped. For
// example, a 26-byte vendor block gives (26 - 18) / 4 = 2, and a bLength of 18 gives (18 - 6) / 4
// = 3. *Count stays 0 on every failure after the null check.
NTSTATUS CUSB20FeatureUnit::GetChannelCount(ULONG Selector, ULONG* Count) {
    if (Count == nullptr || !HasDescriptor()) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = 0;
    if (IsVendor(Selector)) {
        if (m_VendorBlock == nullptr || m_VendorBytes < kVendorEntriesOffset) {
            return STATUS_INVALID_PARAMETER;
        }
        *Count = (m_VendorBytes - kVendorEntriesOffset) / kEntryBytes;
        return STATUS_SUCCESS;
    }
    // A bLength below 6 would make the unsigned subtraction wrap into a huge count, so it is
    // rejected.
    if (m_Descriptor[0] < kFixedFields) {
        return STATUS_INVALID_PARAMETER;
    }
    *Count = (m_Descriptor[0] - kFixedFields) / kEntryBytes;
    return STATUS_SUCCESS;
}

NTSTATUS CUSB20FeatureUnit::IsChannelSupported(ULONG Selector, ULONG Channel, ULONG* Flag) {
    if (Flag == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Flag = 0;
    ULONG count = 0;
    // The channel must fall within GetChannelCount's result, which also guards the entry pointer
    // computed below.
    if (!NT_SUCCESS(GetChannelCount(Selector, &count)) || Channel >= count) {
        return STATUS_UNSUCCESSFUL;
    }
    // Only the low seven bits number the control. Control 0 or anything above 16 has no field in
    // an entry, so it reports unsupported with success.
    const ULONG control = Selector & 0x7F;
    if (control == 0 || control > 16) {
        return STATUS_SUCCESS;
    }
    const UCHAR* entry = IsVendor(Selector) ? m_VendorBlock + kVendorEntriesOffset + kEntryBytes * Channel
                                            : m_Descriptor + kControlsOffset + kEntryBytes * Channel;
    *Flag = ((Uac2U32(entry) >> (2 * control - 2)) & 3) != 0 ? 1 : 0;
    return STATUS_SUCCESS;
}

// wValue puts the selector's low byte high and the channel low, so selector 2 on channel 1 is
// 0x0201. moved starts at Length and comes back as the byte count actually transferred.
NTSTATUS CUSB20FeatureUnit::ChannelRequest(BOOLEAN In, BOOLEAN Vendor, UCHAR RequestCode, ULONG Selector,
                                           ULONG Channel, PVOID Buffer, ULONG Length) {
    PAGED_CODE();
    if (!HasDescriptor()) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG moved = Length;
    NTSTATUS status = Uac2UnitRequest(m_Hal, m_UnitId, In, RequestCode,
                                      USHORT(((Selector & 0xFF) << 8) | (Channel & 0xFF)), Buffer, &moved,
                                      Vendor ? Uac1RequestKind::Vendor : Uac1RequestKind::Class);
    // Only reads are checked for a short transfer. Writes keep the request's own status.
    if (NT_SUCCESS(status) && In && moved < Length) {
        status = STATUS_UNSUCCESSFUL;  // a short answer carries no value
    }
    return status;
}

// A one-byte CUR read, always a class request. *Value is written only on success.
NTSTATUS CUSB20FeatureUnit::GetBoolValue(ULONG Selector, ULONG Channel, UCHAR* Value) {
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR byte = 0;
    const NTSTATUS status = ChannelRequest(TRUE, FALSE, kUac2Cur, Selector, Channel, &byte, 1);
    if (NT_SUCCESS(status)) {
        *Value = byte;
    }
    return status;
}

NTSTATUS CUSB20FeatureUnit::SetBoolValue(ULONG Selector, ULONG Channel, UCHAR Value) {
    // The one-byte CUR write is sent as a class request.
    return ChannelRequest(FALSE, FALSE, kUac2Cur, Selector, Channel, &Value, 1);
}

// Vendor levels are read with a vendor request, everything else with class requests.
NTSTATUS CUSB20FeatureUnit::GetLevelValue(ULONG Selector, ULONG Channel, LONG* Value) {
    if (Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR bytes[2] = {};
    // The level is 1 or 2 bytes wide, and LevelFromDevice converts exactly that many bytes.
    const ULONG length = IsOneByteLevel(Selector) ? 1 : 2;
    const NTSTATUS status =
        ChannelRequest(TRUE, IsVendor(Selector) ? TRUE : FALSE, kUac2Cur, Selector, Channel, bytes, length);
    if (NT_SUCCESS(status)) {
        *Value = LevelFromDevice(bytes, length);
    }
    return status;
}

// LevelToDevice packs Value into the same 1- or 2-byte width that GetLevelValue reads.
NTSTATUS CUSB20FeatureUnit::SetLevelValue(ULONG Selector, ULONG Channel, LONG Value) {
    UCHAR bytes[2] = {};
    const ULONG length = IsOneByteLevel(Selector) ? 1 : 2;
    LevelToDevice(Value, bytes, length);
    return ChannelRequest(FALSE, FALSE, kUac2Cur, Selector, Channel, bytes, length);
}

// The range is the first subrange: wNumSubRanges, then MIN, MAX and RES of the level's width.
NTSTATUS CUSB20FeatureUnit::GetLevelRange(ULONG Selector, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
    PAGED_CODE();
    if (Maximum == nullptr || Minimum == nullptr || Resolution == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The range is asked of the first channel that reports support. If none does, supported ends
    // as 0 and the call fails before any request is sent.
    ULONG channel = 0;
    ULONG supported = 0;
    for (; channel < count; ++channel) {
        if (NT_SUCCESS(IsChannelSupported(Selector, channel, &supported)) && supported != 0) {
            break;
        }
    }
    if (supported == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG width = IsOneByteLevel(Selector) ? 1 : 2;
    UCHAR answer[8] = {};
    // The request covers the 2-byte count plus one MIN, MAX and RES triple. For 2-byte levels that
    // is 2 + 6 = 8 bytes, the full answer buffer; for 1-byte levels it is 5.
    status = ChannelRequest(TRUE, FALSE, kUac2Range, Selector, channel, answer, 2 + 3 * width);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // wNumSubRanges is read low byte first, and zero means there is no triple to read. Otherwise
    // MIN, MAX and RES follow at offsets 2, 2+w and 2+2w; with w = 2 those are 2, 4 and 6.
    if ((answer[0] | (answer[1] << 8)) == 0) {
        Uac1TraceError("CUSB20FeatureUnit::GetLevelRange unit %u selector %u: no subrange", m_UnitId, Selector);
        return STATUS_UNSUCCESSFUL;
    }
    *Minimum = LevelFromDevice(answer + 2, width);
    *Maximum = LevelFromDevice(answer + 2 + width, width);
    *Resolution = LevelFromDevice(answer + 2 + 2 * width, width);
    return STATUS_SUCCESS;
}
