// CStreamEngine block processing: PCM to planar float, the DSP units, float back to PCM.
// Runs at DISPATCH_LEVEL in the URB path: no allocation, no waiting, bounded work.
#include <ipps.h>

#include "common/CoreTrace.h"
#include "common/FloatModeGuard.h"
#include "engine/StreamEngine.h"

namespace {

constexpr USHORT kTagPcm = WAVE_FORMAT_PCM;
// Mode value for RunDspUnits that makes the DSP units work on m_ChannelBuffers instead of the
// pointer passed in. It equals WAVE_FORMAT_PCM's value (1), so a non-PCM tag used as a mode never
// selects it.
constexpr ULONG kModePlanar = 1;

// The only widths ProcessBlocks converts; other PCM widths pass through unprocessed with
// STATUS_SUCCESS.
bool IsConvertibleSampleSize(USHORT bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// KS 8-bit PCM is unsigned, offset by 0x80; its planar form is centred on zero as the wider
// widths' are, one step 1/128 of full scale.
constexpr int kEightBitOffset = 0x80;
// Byte 0x00 becomes -1.0, 0x80 becomes 0.0, and 0xFF becomes 127/128.
constexpr float kEightBitScale = 128.0f;
constexpr float kEightBitLeast = -128.0f;
constexpr float kEightBitMost = 127.0f;

// Sample c of frame f sits at pcm[f * count + c]; with two channels, byte 5 is frame 2, channel 1.
void DeinterleaveEightBit(const UCHAR* pcm, ULONG count, ULONG frames, float* channels[]) {
  for (ULONG f = 0; f < frames; ++f) {
    for (ULONG c = 0; c < count; ++c) {
      channels[c][f] = static_cast<float>(int(pcm[f * count + c]) - kEightBitOffset) / kEightBitScale;
    }
  }
}

// Rounds toward zero and saturates, as the wider widths do; NaN becomes silence.
UCHAR EightBitSample(float value) {
  float step = value * kEightBitScale;
  // Only NaN compares unequal to itself.
  if (step != step) step = 0;
  // Clamping before the int cast keeps the result within one byte. For example, 1.0 scales to 128,
  // is clamped to 127 and is written as 0xFF.
  if (step < kEightBitLeast) step = kEightBitLeast;
  if (step > kEightBitMost) step = kEightBitMost;
  // The int cast truncates toward zero: -0.004 scales to -0.512, becomes 0 and is written as 0x80.
  return static_cast<UCHAR>(static_cast<int>(step) + kEightBitOffset);
}

void InterleaveEightBit(float* const channels[], ULONG count, ULONG frames, UCHAR* pcm) {
  for (ULONG f = 0; f < frames; ++f) {
    for (ULONG c = 0; c < count; ++c) pcm[f * count + c] = EightBitSample(channels[c][f]);
  }
}

// Every IPP status other than ippStsNoErr, warnings included, is reported as
// STATUS_INVALID_PARAMETER.
NTSTATUS FromIpp(IppStatus status) { return status == ippStsNoErr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; }

// Channels and frames that fit the scratch area and the eight planar buffers.
bool FitsEngineBuffers(const WAVEFORMATEXTENSIBLE& format, ULONG frames) {
  const ULONG channels = format.Format.nChannels;
  // The caps are kEngineMaxChannels and kEngineBlockFrames, the sizes m_FloatScratch and
  // m_ChannelBuffers are built for; zero channels or zero frames are rejected.
  return channels >= 1 && channels <= kEngineMaxChannels && frames >= 1 && frames <= kEngineBlockFrames;
}

}  // namespace

// Checks pointers and the channel and frame range, then converts in place into the caller's planar
// buffers with no rescaling beyond the width. Each sample width maps full scale near ±1.0; 8-bit
// is done by hand and the others through IPP. A width outside 8, 16, 24 and 32 gives
// STATUS_NOT_SUPPORTED.
NTSTATUS CStreamEngine::PcmToPlanarFloat(const void* pcm, float* channels[], float* scratch, ULONG frames,
                                         const WAVEFORMATEXTENSIBLE& format) {
  if (pcm == nullptr || channels == nullptr || scratch == nullptr || !FitsEngineBuffers(format, frames)) {
    return STATUS_INVALID_PARAMETER;
  }
  const int count = format.Format.nChannels;
  const int length = static_cast<int>(frames);
  switch (format.Format.wBitsPerSample) {
    case 8:
      DeinterleaveEightBit(static_cast<const UCHAR*>(pcm), ULONG(count), frames, channels);
      return STATUS_SUCCESS;
    case 16:
      // The scale factor is the width minus one (15, 23, 31), as 128 = 2^7 is for the 8-bit path.
      return FromIpp(
          ippsDeinterleave_16s32f_Sfs(static_cast<const Ipp16s*>(pcm), count, length, channels, 15, scratch));
    case 24:
      // 24-bit samples are packed three bytes each, hence the byte pointer.
      return FromIpp(ippsDeinterleave_24s32f_Sfs(static_cast<const Ipp8u*>(pcm), count, length, channels, 23, scratch));
    case 32:
      return FromIpp(
          ippsDeinterleave_32s32f_Sfs(static_cast<const Ipp32s*>(pcm), count, length, channels, 31, scratch));
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS CStreamEngine::PlanarFloatToPcm(void* pcm, float* channels[], float* scratch, ULONG frames,
                                         const WAVEFORMATEXTENSIBLE& format) {
  if (pcm == nullptr || channels == nullptr || scratch == nullptr || !FitsEngineBuffers(format, frames)) {
    return STATUS_INVALID_PARAMETER;
  }
  // C++ does not convert float** to const float** implicitly, so the cast only adds const for IPP.
  const auto sources = const_cast<const Ipp32f**>(channels);
  const int count = format.Format.nChannels;
  const int length = static_cast<int>(frames);
  switch (format.Format.wBitsPerSample) {
    case 8:
      InterleaveEightBit(channels, ULONG(count), frames, static_cast<UCHAR*>(pcm));
      return STATUS_SUCCESS;
    case 16:
      return FromIpp(
          ippsInterleave_32f16s_Sfs(sources, count, length, static_cast<Ipp16s*>(pcm), ippRndZero, -15, scratch));
    case 24:
      return FromIpp(ippsInterleave_32f24s_Sfs(sources, count, length, static_cast<Ipp8u*>(pcm), -23, scratch));
    case 32:
      return FromIpp(
          ippsInterleave_32f32s_Sfs(sources, count, length, static_cast<Ipp32s*>(pcm), ippRndZero, -31, scratch));
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

// Calls each DSP unit in list order with m_CurrentFormat and stops at the first failure, returning
// that unit's status. With no units it succeeds without touching the data.
NTSTATUS CStreamEngine::RunDspUnits(void* channels, ULONG frames, ULONG mode) {
  if (m_DspUnits == nullptr || m_DspUnits->IsEmpty()) return STATUS_SUCCESS;
  void* data = mode == kModePlanar ? static_cast<void*>(m_ChannelBuffers) : channels;
  // Planar mode before the channel buffers exist fails rather than passing null to the units.
  if (data == nullptr) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  ListNode* position = m_DspUnits->GetHeadPosition();
  DspUnitInterface* unit = nullptr;
  while (m_DspUnits->GetNext(&position, &unit)) {
    status = unit->Process(&m_CurrentFormat, data, frames);
    if (!NT_SUCCESS(status)) break;
  }
  return status;
}

// Runs each processing object in order, calling ProcessAlternate when alternate is set and Process
// otherwise. It returns the first failing status; a null list succeeds.
NTSTATUS CStreamEngine::RunProcessList(CObjectList* list, BOOLEAN alternate, float** channels, ULONG frames) {
  if (list == nullptr) return STATUS_SUCCESS;
  ListNode* position = list->GetHeadPosition();
  StreamProcessorInterface* object = nullptr;
  while (list->GetNext(&position, &object)) {
    NTSTATUS status = alternate ? object->ProcessAlternate(&m_CurrentFormat, channels, frames)
                                : object->Process(&m_CurrentFormat, channels, frames);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::ProcessAuxAInternal(ULONG frames) {
  return RunProcessList(m_ProcessListA, FALSE, m_ChannelBuffers, frames);
}

NTSTATUS CStreamEngine::ProcessAuxBInternal(ULONG frames) {
  return RunProcessList(m_ProcessListB, TRUE, m_ChannelBuffers, frames);
}

// Entry for caller-supplied planar buffers, taking no lock. Bytes become frames by block align:
// 2048 bytes of 16-bit stereo (align 4) give 512 frames. Non-PCM formats and an empty list succeed
// untouched.
NTSTATUS CStreamEngine::ProcessAuxA(float** channels, ULONG bytes) {
  const ULONG align = m_CurrentFormat.Format.nBlockAlign;
  if (align == 0 || bytes % align != 0) return STATUS_UNSUCCESSFUL;
  if (m_ProcessListA == nullptr || m_ProcessListA->IsEmpty()) return STATUS_SUCCESS;
  if (EffectiveFormatTag(m_CurrentFormat) != kTagPcm) return STATUS_SUCCESS;
  FloatModeGuard floatMode;
  return RunProcessList(m_ProcessListA, FALSE, channels, bytes / align);
}

// Same as ProcessAuxA, but runs list B through ProcessAlternate.
NTSTATUS CStreamEngine::ProcessAuxB(float** channels, ULONG bytes) {
  const ULONG align = m_CurrentFormat.Format.nBlockAlign;
  if (align == 0 || bytes % align != 0) return STATUS_UNSUCCESSFUL;
  if (m_ProcessListB == nullptr || m_ProcessListB->IsEmpty()) return STATUS_SUCCESS;
  if (EffectiveFormatTag(m_CurrentFormat) != kTagPcm) return STATUS_SUCCESS;
  FloatModeGuard floatMode;
  return RunProcessList(m_ProcessListB, TRUE, channels, bytes / align);
}

// The block loop shared by ProcessLocked (every list) and ProcessUnlocked (DSP units only).
NTSTATUS CStreamEngine::ProcessBlocks(UCHAR* data, ULONG frames, bool dspUnitsOnly) {
  const ULONG align = m_CurrentFormat.Format.nBlockAlign;
  const bool pcm = EffectiveFormatTag(m_CurrentFormat) == kTagPcm;
  // A PCM width the converters cannot handle leaves the data as it is and reports success.
  if (pcm && !IsConvertibleSampleSize(m_CurrentFormat.Format.wBitsPerSample)) return STATUS_SUCCESS;
  if (pcm && (m_ChannelBuffers == nullptr || m_FloatScratch == nullptr)) return STATUS_UNSUCCESSFUL;
  const bool hasDsp = !m_DspUnits->IsEmpty();
  // ProcessUnlocked asks for DSP units only, so both client lists are skipped whatever they hold.
  const bool hasA = !dspUnitsOnly && !m_ProcessListA->IsEmpty();
  const bool hasB = !dspUnitsOnly && !m_ProcessListB->IsEmpty();

  NTSTATUS status = STATUS_SUCCESS;
  // Works in blocks of at most kEngineBlockFrames so each block fits the planar buffers. 1200
  // frames run as 512, 512 and 176, stopping at the first failing step.
  for (ULONG done = 0; done < frames && NT_SUCCESS(status);) {
    const ULONG block = frames - done < kEngineBlockFrames ? frames - done : kEngineBlockFrames;
    // The second block of 4-byte frames starts at byte 2048.
    UCHAR* blockData = data + static_cast<SIZE_T>(done) * align;
    if (pcm) {
      // Order per block: PCM to float, DSP units, list A, list B, then float back to PCM written
      // over the same bytes. A failure skips the write-back, leaving that block's input unchanged.
      status = PcmToPlanarFloat(blockData, m_ChannelBuffers, m_FloatScratch, block, m_CurrentFormat);
      if (NT_SUCCESS(status) && hasDsp) status = RunDspUnits(nullptr, block, kModePlanar);
      if (NT_SUCCESS(status) && hasA) status = ProcessAuxAInternal(block);
      if (NT_SUCCESS(status) && hasB) status = ProcessAuxBInternal(block);
      if (NT_SUCCESS(status))
        status = PlanarFloatToPcm(blockData, m_ChannelBuffers, m_FloatScratch, block, m_CurrentFormat);
    } else if (hasDsp) {
      status = RunDspUnits(blockData, block, EffectiveFormatTag(m_CurrentFormat));
    }
    done += block;
  }
  return status;
}

// Expects the caller already at DISPATCH_LEVEL, since it takes EngineLock with the AtDpcLevel
// call. A misaligned or null buffer is traced and rejected before the lock is taken.
NTSTATUS CStreamEngine::ProcessLocked(void* data, ULONG bytes) {
  const ULONG align = m_CurrentFormat.Format.nBlockAlign;
  if (data == nullptr || align == 0 || bytes % align != 0) {
    CoreTrace(TRACE_LEVEL_ERROR, "CStreamEngine::ProcessLocked: %u bytes, block align %u", bytes, align);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG frames = bytes / align;
  KeAcquireSpinLockAtDpcLevel(&m_EngineLock);
  NTSTATUS status = STATUS_SUCCESS;
  // A null m_DspUnits means the engine's lists were never built, so nothing is processed.
  const bool idle =
      m_DspUnits == nullptr || (m_DspUnits->IsEmpty() && m_ProcessListA->IsEmpty() && m_ProcessListB->IsEmpty());
  if (!idle && frames != 0) {
    FloatModeGuard floatMode;
    status = ProcessBlocks(static_cast<UCHAR*>(data), frames, false);
  }
  KeReleaseSpinLockFromDpcLevel(&m_EngineLock);
  return status;
}

// Runs only the DSP units and takes no EngineLock.
NTSTATUS CStreamEngine::ProcessUnlocked(void* data, ULONG bytes) {
  const ULONG align = m_CurrentFormat.Format.nBlockAlign;
  if (data == nullptr || align == 0 || bytes % align != 0) return STATUS_UNSUCCESSFUL;
  if (m_DspUnits == nullptr || m_DspUnits->IsEmpty()) return STATUS_SUCCESS;
  FloatModeGuard floatMode;
  return ProcessBlocks(static_cast<UCHAR*>(data), bytes / align, true);
}
