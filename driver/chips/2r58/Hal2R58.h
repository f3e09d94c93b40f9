// CHal2R58V1, its customer variants CHalKZL2R58V1WQK, CHalQTV2R58V1J48QUORA and
// CHalQTV2R58V1J48E, and CHal2R58V2 (their rows of the chip HAL family): the UAC2 parsers with
// the chip's streaming records (7.1 on the render path, a second mask-less capture set below
// four channels) and, on 2R58V1, the chip's output terminals and feature units; 2R58V2 render
// streams carry the channel conversion unit. The classes differ only in their row of the
// table in Hal2R58.cpp. PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

// kind, chip terminals and feature units, index of a headphone terminal, 7.1 on every render
// path, channel conversion on render streams
struct Chip2R58Variant {
  UsbHalKind Kind;
  BOOLEAN ChipUnits;
  ULONG HeadphoneIndex;
  BOOLEAN SevenOneEveryRender;
  BOOLEAN ChannelConversion;
};

class CHal2R58 final : public CChipHal20 {
 public:
  CHal2R58(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  NTSTATUS UsbParseAudioStream20Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) override;
  NTSTATUS CreateUac2OutputTerminal(const UCHAR* Descriptor) override;
  NTSTATUS CreateUac2FeatureUnit(const UCHAR* Descriptor) override;

 protected:
  ULONG StreamChannelLayouts(BOOLEAN Render, ULONG LinkId, const Uac2StreamChannels& Declared,
                             Uac2StreamChannels* Layouts) override;
  NTSTATUS CompleteStream20(CUSBStream* Stream) override;

 private:
  const Chip2R58Variant& m_Variant;
};
