// UsbHalInterface in its USB Audio Class 2 form (answered under IID_UsbHalInterface by the UAC2
// HALs): the streaming parser and one creator per Audio Control descriptor kind, so that chip
// HALs can replace single steps.
#pragma once

#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbTopologyUnits.h"

struct UsbHal20Interface : public UsbHalTypeChangeOperations {
  virtual NTSTATUS UsbParseAudioStream20Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) = 0;
  virtual NTSTATUS CreateUac2InputTerminal(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2OutputTerminal(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2MixerUnit(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2SelectorUnit(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2FeatureUnit(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2ClockSourceUnit(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2ExtensionUnit(const UCHAR* Descriptor) = 0;
  virtual NTSTATUS CreateUac2ProcessingUnit(const UCHAR* Descriptor) = 0;
};
