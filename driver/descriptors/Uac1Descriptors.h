// Named fields of the USB Audio Class 1 class-specific descriptors, and of the heads UAC2
// descriptors share with them. Each view reads its fields
// once from a descriptor that Uac1ValidateControlDescriptor or Uac1ValidateStreamDescriptor
// accepted, so that parsers and units name fields instead of offsets; the counted arrays are
// read through accessors that stay inside what the validator checked.
#pragma once

#include "descriptors/UsbDescriptorWalker.h"

// Format types whose descriptors carry channels, subframes and sampling rates.
constexpr UCHAR kUac1FormatTypeI = 1;
constexpr UCHAR kUac1FormatTypeIII = 3;
constexpr ULONG kUac1FormatTypeOffset = 3;  // bFormatType, the one field every layout shares
// The AS general wFormatTag of Type I samples that are unsigned one-byte values.
constexpr USHORT kUac1FormatTagPcm8 = 0x0002;

// The driver streams types I and III. A descriptor of any other type (II's bit-rate fields
// among them) is walked by its length; nothing past its bFormatType is read.
inline BOOLEAN Uac1StreamsFormatType(UCHAR FormatType) {
  return FormatType == kUac1FormatTypeI || FormatType == kUac1FormatTypeIII;
}

// The head that the terminals of both audio classes share: the UAC2 terminal units take it
// from their UAC1 bases.
struct UacTerminalDescriptor {
  static constexpr ULONG kTerminalTypeOffset = 4;

  explicit UacTerminalDescriptor(const UsbDescriptorView& View)
      : bTerminalID(View.U8(3)), wTerminalType(View.U16(kTerminalTypeOffset)) {}

  UCHAR bTerminalID;
  USHORT wTerminalType;
};

// Output terminals of both classes take their source at the same place.
struct UacOutputTerminalDescriptor : UacTerminalDescriptor {
  explicit UacOutputTerminalDescriptor(const UsbDescriptorView& View)
      : UacTerminalDescriptor(View), bSourceID(View.U8(7)) {}

  UCHAR bSourceID;
};

// Every unit of both classes leads with its id; selectors go on with bNrInPins.
struct UacUnitDescriptor {
  explicit UacUnitDescriptor(const UsbDescriptorView& View) : bUnitID(View.U8(3)) {}

  UCHAR bUnitID;
};

struct UacSelectorUnitDescriptor : UacUnitDescriptor {
  explicit UacSelectorUnitDescriptor(const UsbDescriptorView& View) : UacUnitDescriptor(View), bNrInPins(View.U8(4)) {}

  UCHAR bNrInPins;
};

struct Uac1FeatureUnitDescriptor {
  static constexpr ULONG kControlsOffset = 6;
  static constexpr ULONG kFixedBytes = 7;  // header, ids, bControlSize and iFeature

  explicit Uac1FeatureUnitDescriptor(const UsbDescriptorView& View)
      : bUnitID(View.U8(3)),
        bSourceID(View.U8(4)),
        bControlSize(View.U8(5)),
        EntryCount((View.Length - kFixedBytes) / bControlSize),
        m_View(View) {}

  // The control bits of entry Entry (0 the master), of which only the low 16 are read.
  ULONG bmaControls(ULONG Entry) const {
    const ULONG offset = kControlsOffset + Entry * bControlSize;
    return Entry >= EntryCount ? 0 : bControlSize == 1 ? m_View.U8(offset) : m_View.U16(offset);
  }

  UCHAR bUnitID;
  UCHAR bSourceID;
  UCHAR bControlSize;
  ULONG EntryCount;  // bmaControls entries, master included

 private:
  UsbDescriptorView m_View;
};

struct Uac1AsGeneralDescriptor {
  explicit Uac1AsGeneralDescriptor(const UsbDescriptorView& View)
      : bTerminalLink(View.U8(3)), wFormatTag(View.U16(5)) {}

  UCHAR bTerminalLink;
  USHORT wFormatTag;
};

// Type I and III only (Uac1StreamsFormatType); a descriptor of another type is never viewed so.
struct Uac1FormatTypeDescriptor {
  static constexpr ULONG kRatesOffset = 8;

  explicit Uac1FormatTypeDescriptor(const UsbDescriptorView& View)
      : bFormatType(View.U8(kUac1FormatTypeOffset)),
        bNrChannels(View.U8(4)),
        bSubframeSize(View.U8(5)),
        bBitResolution(View.U8(6)),
        bSamFreqType(View.U8(7)),
        m_View(View) {}

  BOOLEAN CarriesRates() const { return Uac1StreamsFormatType(bFormatType); }
  // Discrete rate Index of bSamFreqType; with bSamFreqType 0 the lower (0) and upper (1) bound.
  ULONG tSamFreq(ULONG Index) const { return m_View.U24(kRatesOffset + 3 * Index); }

  UCHAR bFormatType;
  UCHAR bNrChannels;
  UCHAR bSubframeSize;
  UCHAR bBitResolution;
  UCHAR bSamFreqType;

 private:
  UsbDescriptorView m_View;
};
