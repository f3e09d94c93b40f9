/*
 * Implements a one-channel on/off unit that, while its value is nonzero, overwrites each processed
 * block with silence and otherwise leaves the block untouched. Its DSP start, stop and reset calls
 * keep no state and succeed.
 */
#include "units/SoftwareMuteUnit.h"

#include <ipps.h>

#include "engine/StreamEngine.h"

NTSTATUS CSoftwareMuteUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = COnOffBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_DspUnitInterface)) return AnswerInterface(static_cast<DspUnitInterface*>(this), out);
  return status;
}

NTSTATUS CSoftwareMuteUnit::Init(ULONG sourceId, ULONG channelCount) {
  PAGED_CODE();
  // Any count other than one fails, so the value array is exactly one byte.
  if (channelCount != 1) return STATUS_INSUFFICIENT_RESOURCES;
  return InitValues(sourceId, 1, kTagDsps);
}

NTSTATUS CSoftwareMuteUnit::Reserved1() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CSoftwareMuteUnit::Reserved2() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CSoftwareMuteUnit::StartDSP(const WAVEFORMATEXTENSIBLE*) { return STATUS_SUCCESS; }

NTSTATUS CSoftwareMuteUnit::StopDSP() { return STATUS_SUCCESS; }

NTSTATUS CSoftwareMuteUnit::Reset() { return STATUS_SUCCESS; }

NTSTATUS CSoftwareMuteUnit::Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  // A unit that was never initialised, or a zero value, passes audio through untouched.
  if (m_Values == nullptr || m_Values[0] == 0) return STATUS_SUCCESS;
  return SilenceBlock(format, data, frames);
}

NTSTATUS SilenceBlock(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  if (format == nullptr || data == nullptr) return STATUS_INVALID_PARAMETER;
  // PCM blocks arrive as an array of per-channel float buffer pointers, and at most
  // kEngineMaxChannels of them are zeroed. Other formats arrive as one interleaved buffer:
  // nBlockAlign 8 with 480 frames clears 3840 bytes.
  if (EffectiveFormatTag(*format) == WAVE_FORMAT_PCM) {
    const ULONG channels =
        format->Format.nChannels < kEngineMaxChannels ? format->Format.nChannels : kEngineMaxChannels;
    auto** buffers = static_cast<float**>(data);
    for (ULONG c = 0; c < channels; ++c) ippsZero_32f(buffers[c], static_cast<int>(frames));
  } else {
    RtlZeroMemory(data, static_cast<SIZE_T>(format->Format.nBlockAlign) * frames);
  }
  return STATUS_SUCCESS;
}
