// The class-specific descriptors of USB Audio Class 2.0: subtypes and the check that a
// descriptor covers its subtype's fixed fields and counted arrays before any is read.
#pragma once

#include "descriptors/UsbDescriptorWalker.h"

constexpr UCHAR kAudioProtocolUac2 = 0x20;

enum Uac2ControlSubtype : UCHAR {
  kUac2Header = 1,
  kUac2InputTerminal = 2,
  kUac2OutputTerminal = 3,
  kUac2MixerUnit = 4,
  kUac2SelectorUnit = 5,
  kUac2FeatureUnit = 6,
  kUac2EffectUnit = 7,
  kUac2ProcessingUnit = 8,
  kUac2ExtensionUnit = 9,
  kUac2ClockSource = 10,
  kUac2ClockSelector = 11,
  kUac2ClockMultiplier = 12,
  kUac2SampleRateConverter = 13,
};

// Fixed lengths and offsets the parsers and units read.
constexpr ULONG kUac2InputTerminalBytes = 17;
constexpr ULONG kUac2OutputTerminalBytes = 12;
constexpr ULONG kUac2ClockSourceBytes = 8;
constexpr ULONG kUac2ClockMultiplierBytes = 7;
constexpr ULONG kUac2EffectUnitMinBytes = 12;  // the master entry and iEffects
constexpr ULONG kUac2RateConverterBytes = 8;
constexpr ULONG kUac2FeatureUnitMinBytes = 10;  // the master entry and iFeature
constexpr ULONG kUac2AsGeneralBytes = 16;
constexpr ULONG kUac2FormatTypeBytes = 6;
constexpr ULONG kUac2FeatureEntryBytes = 4;

// Audio Control descriptors: STATUS_UNSUCCESSFUL unless the descriptor is whole.
NTSTATUS Uac2ValidateControlDescriptor(const UsbDescriptorView& View);
// Audio Streaming descriptors (AS general, format type).
NTSTATUS Uac2ValidateStreamDescriptor(const UsbDescriptorView& View);

// bmaControls entries of a validated feature unit, master included.
inline ULONG Uac2FeatureEntryCount(const UsbDescriptorView& View) { return (View.Length - 6) / kUac2FeatureEntryBytes; }
inline ULONG Uac2U32(const UCHAR* Bytes) {
  return ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8) | (ULONG(Bytes[2]) << 16) | (ULONG(Bytes[3]) << 24);
}
