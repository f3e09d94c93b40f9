// Feature unit control layout; paged, PASSIVE_LEVEL.
#include "uac1/Uac1FeatureControls.h"

namespace {

// The swap applies once LogicalChannels() reaches this count, so a device with at least eight
// logical channels has wire numbers 5 and 7, and 6 and 8, exchanged by SwapSurroundPair.
constexpr ULONG kSwapFromChannels = 8;  // 5<->7 and 6<->8 only where channels 7 and 8 exist

// Numbers other than 5 to 8, including 0 for the master, pass through unchanged, and applying the
// swap twice gives back the input.
ULONG SwapSurroundPair(ULONG wire) {
  switch (wire) {
    case 5:
      return 7;
    case 7:
      return 5;
    case 6:
      return 8;
    case 8:
      return 6;
    default:
      return wire;
  }
}

}  // namespace

Uac1FeatureControls::Uac1FeatureControls(const UsbDescriptorView& Descriptor, const UCHAR* VendorBlock,
                                         ULONG VendorBytes)
    : m_Unit(Descriptor), m_VendorBlock(nullptr), m_VendorEntries(0), m_VendorEntriesUsable(FALSE) {
  // A block shorter than the header is ignored, which leaves no vendor block, so ChannelCount
  // refuses every vendor control.
  if (VendorBlock != nullptr && VendorBytes >= kUac1VendorBlockHeader) {
    m_VendorBlock = VendorBlock;
    const ULONG entrySize = VendorBlock[18];
    // With an entry size other than two, the block is kept (HasVendorBlock is TRUE) but has no
    // entries, and WireChannel then skips its entry test for vendor controls. Example: 21 bytes
    // with size 2 give (21 - 19) / 2 = 1 entry, the master.
    m_VendorEntriesUsable = entrySize == kUac1VendorEntrySize;
    m_VendorEntries = m_VendorEntriesUsable ? (VendorBytes - kUac1VendorBlockHeader) / entrySize : 0;
  }
}

BOOLEAN Uac1FeatureControls::EntryHas(ULONG Control, ULONG Entry) const {
  if ((Control & kUac1VendorControlBit) != 0) {
    if (Entry >= m_VendorEntries) {
      return FALSE;
    }
    // The low seven bits number the control from 1, so control 0x81 tests bit 0 of the entry's
    // little-endian 16-bit word. A low part of 0 wraps to a huge bit, which fails bit < 16 before
    // the shift is evaluated.
    const ULONG bit = (Control & 0x7F) - 1;
    const ULONG bits = ULONG(m_VendorBlock[19 + 2 * Entry] | (m_VendorBlock[20 + 2 * Entry] << 8));
    return bit < 16 && (bits & (1u << bit)) != 0;
  }
  // Class controls are numbered 1 to 16, and control N is bit N - 1 of the entry's bmaControls.
  if (Entry >= m_Unit.EntryCount || Control == 0 || Control > 16) {
    return FALSE;
  }
  return (m_Unit.bmaControls(Entry) & (1u << (Control - 1))) != 0;
}

ULONG Uac1FeatureControls::EntriesFor(ULONG Control) const {
  return (Control & kUac1VendorControlBit) != 0 ? m_VendorEntries : m_Unit.EntryCount;
}

// TRUE when any entry, the master included, has the control.
BOOLEAN Uac1FeatureControls::IsSupported(ULONG Control) const {
  const ULONG entries = EntriesFor(Control);
  for (ULONG i = 0; i < entries; ++i) {
    if (EntryHas(Control, i)) {
      return TRUE;
    }
  }
  return FALSE;
}

NTSTATUS Uac1FeatureControls::ChannelCount(ULONG Control, ULONG* Count) const {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 0;
  if ((Control & kUac1VendorControlBit) != 0 && m_VendorBlock == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG entries = EntriesFor(Control);
  ULONG count = 0;
  // Starting at 1 counts only logical channels, and the master is consulted only when none of them
  // has the control. Example: volume on channels 1 and 2 gives 2, and volume on the master alone
  // gives 1.
  for (ULONG i = 1; i < entries; ++i) {
    if (EntryHas(Control, i)) {
      ++count;
    }
  }
  if (count == 0 && EntryHas(Control, 0)) {
    count = 1;
  }
  *Count = count;
  return count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS Uac1FeatureControls::WireChannel(ULONG Control, ULONG Channel, ULONG* Wire, BOOLEAN Fallback) const {
  ULONG count = 0;
  NTSTATUS status = ChannelCount(Control, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (Channel >= count) {
    return STATUS_INVALID_PARAMETER;
  }
  // With several client channels, client channel 0 is logical channel 1. A single client channel
  // is addressed as the master (0) first. Example: count 2 and channel 1 give n = 2.
  ULONG n = count > 1 ? Channel + 1 : Channel;
  const BOOLEAN vendor = (Control & kUac1VendorControlBit) != 0;
  // Entries of an unusable vendor block cannot be tested, so the number is used as computed.
  const BOOLEAN tested = !vendor || m_VendorEntriesUsable;
  if (tested && !EntryHas(Control, n)) {
    // This covers a control that only logical channel 1 has. The count is 1 and entry 0 lacks the
    // control, so the request goes to channel 1.
    if (Fallback && count == 1 && EntryHas(Control, n + 1)) {
      ++n;
    } else {
      return STATUS_INVALID_PARAMETER;
    }
  }
  *Wire = LogicalChannels() >= kSwapFromChannels ? SwapSurroundPair(n) : n;
  return STATUS_SUCCESS;
}

ULONG Uac1FeatureControls::RangeChannel(ULONG Control, ULONG Count) const {
  // The master (0) is returned only when none of channels 1 to Count has the control.
  for (ULONG n = 1; n <= Count; ++n) {
    if (EntryHas(Control, n)) {
      return n;
    }
  }
  return 0;
}

ULONG Uac1FeatureControls::ValueLength(ULONG Control) {
  // Controls 3 to 5 (bass, mid, treble) and the four switches take one byte. Volume and every
  // other control, vendor ones other than the device switch included, take two.
  return IsOnOff(Control) || (Control >= kUac1ControlBass && Control <= kUac1ControlTreble) ? 1 : 2;
}

BOOLEAN Uac1FeatureControls::IsOnOff(ULONG Control) {
  return Control == kUac1ControlMute || Control == kUac1ControlAutomaticGain || Control == kUac1ControlLoudness ||
         Control == kUac1ControlDeviceSwitch;
}
