// UsbHalInterface in its USB Audio Class 1 form: what the HAL offers its descriptor parsers and
// the output pin type units (type changes, the HAL callback object), and what the parsers call
// on the HAL so that chip HALs can replace single steps.
#pragma once

#include <ksmedia.h>

#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbTopologyUnits.h"

class CUSBStream;

struct UsbHalInterface : public UsbHalTypeChangeOperations {
  virtual NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) = 0;
  virtual NTSTATUS UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) = 0;
  // The stream's path upstream of TerminalId; a render path through a unit of several inputs
  // takes those that lead to the stream's terminal LinkId.
  virtual NTSTATUS BuildUnitGraph(CUSBStream* Stream, ULONG TerminalId, ULONG LinkId) = 0;
  virtual NTSTATUS InsertWaveFormatToStream(CUSBStream* Stream, const UCHAR* FormatType, USHORT FormatTag,
                                            UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template) = 0;
  virtual NTSTATUS InitChipRegisters(ULONG Value) = 0;
  virtual NTSTATUS CreateTopologyUnits(CUSBStream* Stream) = 0;
};
