// The UAC1 input terminal, mixer (processing and extension) and selector descriptor units. Each
// creates one topology unit (USB input terminal, stereo mix, selector) and answers it from its
// descriptor and the device. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "hal/AudioHal.h"
#include "uac1/Uac1Jacks.h"
#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbUnit.h"

class CUSB10InputTerminalUnit : public TerminalInterface, public CUSBUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSB10InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);
  ~CUSB10InputTerminalUnit() override;

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

  IMP_TerminalInterface;

  NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

 protected:
  // The UAC2 terminal: class requests and its own report of the current type.
  CUSB10InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests);

  virtual NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal);
  // The index the terminal reports as its current type.
  virtual ULONG ReportedTypeIndex() const;
  // The device's jack records, else the HAL's default record for the terminal's type.
  virtual NTSTATUS InitJacks(CAudioHal* Hal, ULONG TypeIndex);
  USHORT TerminalType() const;

  const UacTerminalRequests& m_Requests;
  CAudioHal* m_Hal = nullptr;
  ULONG m_JackCount = 0;
  JackDescriptionRecord* m_Jacks = nullptr;

 private:
  NTSTATUS InitInputTerminal(CAudioHal* Hal);
};

// Where a unit with input pins keeps them, and what it allocates with.
struct UacPinLayout {
  UCHAR PinsOffset;  // bNrInPins; baSourceID follows
  ULONG TypeCode;    // the descriptor subtype
  ULONG Tag;
  UCHAR SourceAt = 0;  // a one-input unit's bSourceID, in place of the counted pins
};

class CUSB10MixerUnit : public CUSBUnit {
 public:
  CUSB10MixerUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);
  NTSTATUS InitMixerUnit(CAudioHal* Hal);

 protected:
  // The processing and extension units and the UAC2 mixer: their own layouts, one stereo-mix
  // node each.
  CUSB10MixerUnit(PUNKNOWN Outer, ULONG UnitId, const UacPinLayout& Layout);
  virtual NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal);
  const UacPinLayout& Layout() const { return m_Layout; }

 private:
  const UacPinLayout& m_Layout;
};

// A processing or extension unit: the mixer's object with bNrInPins at byte 6, whose stereo-mix
// node stands for what the unit makes of its input.
class CUSB10ProcessingUnit : public CUSB10MixerUnit {
 public:
  // Subtype: kUac1ProcessingUnit or kUac1ExtensionUnit.
  CUSB10ProcessingUnit(PUNKNOWN Outer, ULONG UnitId, UCHAR Subtype);
};

// How a selector is read and set: the control's wValue and request codes.
struct UacSelectorRequests {
  USHORT Value;
  UCHAR GetCurrent;
  UCHAR SetCurrent;
  ULONG Tag;
};

class CUSB10SelectorUnit : public SelectorInterface, public CUSBUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSB10SelectorUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);
  NTSTATUS InitSelectorUnit(CAudioHal* Hal);

  NTSTATUS GetSelectorValue(ULONG* Input) override;
  NTSTATUS SetSelectorValue(ULONG Input) override;
  NTSTATUS GetNumOfSelectorInput(ULONG* Count) override;
  NTSTATUS AddSelectorListener(SelectorInputInterface* Listener) override;

 protected:
  // The UAC2 selector: CUR of selector control 1.
  CUSB10SelectorUnit(PUNKNOWN Outer, ULONG UnitId, const UacSelectorRequests& Requests);
  virtual NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal);
  // What the device takes for an input, and the input a device value stands for; a chip
  // selector with its own values maps them here.
  virtual UCHAR DeviceValue(ULONG Input) const { return UCHAR(Input); }
  virtual NTSTATUS InputFromDevice(UCHAR Value, ULONG* Input) {
    *Input = Value;
    return STATUS_SUCCESS;
  }

 private:
  BOOLEAN HasDescriptor() const;
  NTSTATUS Request(BOOLEAN In, UCHAR Request, UCHAR* Value);

  const UacSelectorRequests& m_Requests;
  CAudioHal* m_Hal = nullptr;
};

// Validates a UAC1 Audio Control descriptor of the given subtype and copies it into the unit.
NTSTATUS Uac1InitDescriptorUnit(CUSBUnit* Unit, const UCHAR* Descriptor, UCHAR Subtype, CAudioHal* Hal);
// Takes the unit's baSourceID list (bNrInPins at PinsOffset, 4 in UAC1) as its sources.
NTSTATUS Uac1InitUnitSources(CUSBUnit* Unit, const UCHAR* Descriptor, ULONG PinsOffset = 4, ULONG Tag = kTagUa10);
