// CSoftwareMuteUnit: a one-channel mute that is also a DSP unit and silences the path's audio
// itself; the parsers put it into paths without a feature unit. Process runs at DISPATCH_LEVEL
// and reads the value byte without a lock, so a change takes effect with the next block.
#pragma once

#include "interfaces/DspUnitInterface.h"
#include "units/OnOffVolumeUnits.h"

// Silences one block as a DSP unit gets it: every planar channel of PCM, else the raw bytes.
NTSTATUS SilenceBlock(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames);

class CSoftwareMuteUnit : public COnOffBaseUnit, public DspUnitInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CSoftwareMuteUnit(PUNKNOWN outer, ULONG unitId) : COnOffBaseUnit(outer, unitId, kUnitMute) {}

  // Only one channel: the mute state of the whole path.
  NTSTATUS Init(ULONG sourceId, ULONG channelCount) override;

  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override;
};
