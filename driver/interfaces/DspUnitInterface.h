// DspUnitInterface: units that process a stream's audio. Process and Reset run at DISPATCH_LEVEL.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

// {1EDBBC0C-AA74-4046-911E-C8BDE64A66FF}
inline constexpr GUID IID_DspUnitInterface = {
    0x1EDBBC0C, 0xAA74, 0x4046, {0x91, 0x1E, 0xC8, 0xBD, 0xE6, 0x4A, 0x66, 0xFF}};

struct DspUnitInterface : public IUnknown {
  virtual NTSTATUS Reserved1() = 0;
  virtual NTSTATUS Reserved2() = 0;
  virtual NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) = 0;
  virtual NTSTATUS StopDSP() = 0;
  // PCM: data is an array of nChannels planar float buffers of frames samples; otherwise the
  // interleaved block of nBlockAlign * frames bytes.
  virtual NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) = 0;
  virtual NTSTATUS Reset() = 0;
};
