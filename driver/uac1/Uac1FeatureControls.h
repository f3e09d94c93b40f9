// Which controls a UAC1 feature unit has on which channels, and how a client channel is
// addressed on the wire: from the validated descriptor's bmaControls and the optional vendor
// control block read from the unit's memory space.
#pragma once

#include "descriptors/Uac1Descriptors.h"

constexpr ULONG kUac1VendorControlBit = 0x80;

constexpr ULONG kUac1ControlMute = 1;
constexpr ULONG kUac1ControlVolume = 2;
constexpr ULONG kUac1ControlBass = 3;
constexpr ULONG kUac1ControlMid = 4;
constexpr ULONG kUac1ControlTreble = 5;
constexpr ULONG kUac1ControlAutomaticGain = 7;
constexpr ULONG kUac1ControlLoudness = 10;
constexpr ULONG kUac1ControlDeviceSwitch = 0x8C;

// The vendor block: bytes 16-17 its length, byte 18 the entry size, from byte 19 one entry per
// channel (master first). Only blocks of 19 to 21 bytes are read.
constexpr ULONG kUac1VendorBlockHeader = 19;
constexpr ULONG kUac1VendorBlockLimit = 22;
constexpr ULONG kUac1VendorEntrySize = 2;

class Uac1FeatureControls {
 public:
  // Descriptor: a validated feature unit descriptor. VendorBlock may be null.
  Uac1FeatureControls(const UsbDescriptorView& Descriptor, const UCHAR* VendorBlock, ULONG VendorBytes);

  ULONG LogicalChannels() const { return m_Unit.EntryCount - 1; }
  BOOLEAN HasVendorBlock() const { return m_VendorBlock != nullptr; }

  BOOLEAN IsSupported(ULONG Control) const;
  // Channels a client sees for the control: the logical channels that have it, else 1 when the
  // master has it. STATUS_INVALID_PARAMETER for a vendor control without a vendor block,
  // STATUS_UNSUCCESSFUL (count 0) when nothing has it.
  NTSTATUS ChannelCount(ULONG Control, ULONG* Count) const;
  // The wire channel number (the low byte of wValue) for a client channel. A single client
  // channel whose entry lacks the control takes the next entry's when Fallback is set.
  NTSTATUS WireChannel(ULONG Control, ULONG Channel, ULONG* Wire, BOOLEAN Fallback = TRUE) const;
  // The channel GET_MIN/MAX/RES address: the first logical channel with the control, else 0.
  ULONG RangeChannel(ULONG Control, ULONG Count) const;

  // Entries (the master first) the control's bits are read from, and whether one has it.
  ULONG EntriesFor(ULONG Control) const;
  BOOLEAN EntryHas(ULONG Control, ULONG Entry) const;

  // One byte on the wire for switches and the tone controls, else two.
  static ULONG ValueLength(ULONG Control);
  static BOOLEAN IsOnOff(ULONG Control);

 private:
  Uac1FeatureUnitDescriptor m_Unit;
  const UCHAR* m_VendorBlock;
  ULONG m_VendorEntries;  // whole vendor entries received, master included
  BOOLEAN m_VendorEntriesUsable;
};
