// The UAC2 selector, clock source, mixer, extension, processing, effect and rate converter
// descriptor units, and the clock selectors and multipliers a terminal's clock link may pass
// through. Each but the clock entities creates one topology unit (selector, clock source, stereo
// mix). PASSIVE_LEVEL.
#pragma once

#include "uac1/USB10Units.h"

class CUSB20SelectorUnit : public CUSB10SelectorUnit {
 public:
  CUSB20SelectorUnit(PUNKNOWN Outer, ULONG UnitId);

 protected:
  NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) override;
};

// The units the audio passes through, each with one stereo-mix node, by their subtype's layout:
// the mixer; the extension and processing units (bNrInPins at byte 6; their output follows their
// input, as the process types have one); the effect unit (bSourceID at byte 6) and the
// sampling-rate converter (bSourceID at byte 4).
class CUSB20MixerUnit : public CUSB10MixerUnit {
 public:
  CUSB20MixerUnit(PUNKNOWN Outer, ULONG UnitId, UCHAR Subtype);

 protected:
  NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) override;
};

class CUSB20ClockSourceUnit : public ClockSourceInterface, public CUSBUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSB20ClockSourceUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

  // ClockSourceInterface: control 1 sampling frequency, control 2 validity. Only discrete,
  // non-zero rates are offered, each once.
  NTSTATUS GetSampleRates(ULONG* Count, ULONG* Rates) override;
  NTSTATUS GetNumOfSampleRate(ULONG* Count) override;
  NTSTATUS SetCurrentSampleRate(ULONG Rate) override;
  NTSTATUS GetCurrentSampleRate(ULONG* Rate) override;
  NTSTATUS IsClockValid(UCHAR* Valid) override;
  NTSTATUS Init(ULONG Count, const ULONG* Rates) override;

 private:
  NTSTATUS InitClockSourceUnit(CAudioHal* Hal);
  NTSTATUS ReadSubrangeCount(ULONG* Count);
  ULONG KeepOnlyTheRunningRate(ULONG* Rates, ULONG Count);
  BOOLEAN FrequencyIsReadOnly() const;

  CAudioHal* m_Hal = nullptr;
};

// A clock selector or multiplier: no topology unit; its sources are the clock entities it
// passes on (the one selected, for a selector).
class CUSB20ClockEntityUnit : public CUSBUnit {
 public:
  CUSB20ClockEntityUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);
  // The clock entity this one takes its clock from now.
  NTSTATUS GetUpstreamClock(ULONG* Id);

 private:
  CAudioHal* m_Hal = nullptr;
};
