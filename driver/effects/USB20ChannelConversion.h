// CUSB20ChannelConversion: the DSP unit that the render streams of the 2R58V2 chip carry. It
// folds the stream's planar float channels down to two with the plain down-mix and limits the
// result (and the untouched channels) at full scale, 256 frames late.
//
// IRQL: AttachChannelConversion, Init and the destructor run at PASSIVE_LEVEL; Process runs in
// the render path at or below DISPATCH_LEVEL under the unit's lock. StartDSP, StopDSP and Reset
// take no lock: the engine calls them only while no transfer is in flight.
#pragma once

#include <portcls.h>

#include "interfaces/DspUnitInterface.h"
#include "effects/EffectBlockProcessor.h"

class CStreamEngine;
struct AudioHalInterface;

class CUSB20ChannelConversion : public DspUnitInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CUSB20ChannelConversion(PUNKNOWN outer);
  ~CUSB20ChannelConversion() override;

  // Obtains the limiter: mode 0, maximum gain 1.0, ceiling 1.0.
  NTSTATUS Init();
  void SetOutputChannels(ULONG channels) { m_OutputChannels = channels; }

  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override;

  // The stream format rewritten as 32-bit float, as the limiter processes it.
  static WAVEFORMATEXTENSIBLE FloatFormatOf(const WAVEFORMATEXTENSIBLE& format);

 private:
  WAVEFORMATEXTENSIBLE m_StreamFormat = {};
  KSPIN_LOCK m_Lock = 0;
  EffectBlockProcessor* m_Limiter = nullptr;
  WAVEFORMATEXTENSIBLE m_FloatFormat = {};
  ULONG m_OutputChannels = 0;
};

// Creates the unit for a new render stream engine of the HAL and puts it into the engine's DSP
// list. STATUS_INVALID_PARAMETER when the unit cannot be created; Init's or the insertion's
// failure otherwise, with nothing inserted.
NTSTATUS AttachChannelConversion(AudioHalInterface* hal, CStreamEngine* engine);
