// CUSBStream's limiter: created with the stream, given the client format when a transfer starts,
// reset when it stops, and run by the chip render streams over their client data.
#include "effects/ChannelMixer.h"
#include "common/CoreTrace.h"
#include "common/FloatModeGuard.h"
#include "stream/UsbStream.h"

namespace {

// The stream's limiter: mode 0, maximum gain 1.0 and ceiling 1.0, a pure limiter at full scale.
constexpr ULONG kEffectMode = 0;
constexpr float kEffectMaxGain = 1.0f;
constexpr float kEffectCeiling = 1.0f;
// The chips play stereo; what the client sends beyond it is mixed into the pair.
constexpr ULONG kDeviceChannels = 2;
constexpr UCHAR kPlainMix = 1;

}  // namespace

void CUSBStream::CreateEffectProcessor() {
  PAGED_CODE();
  m_EffectProcessor = EffectBlockProcessor::Create(kTagUsbs, kEffectMode, kEffectMaxGain, kEffectCeiling);
  if (m_EffectProcessor == nullptr) {
    // The stream runs without a limiter.
    CoreTrace(TRACE_LEVEL_WARNING, "CUSBStream::CreateEffectProcessor: interface %u runs without its limiter",
              m_EngineId);
  }
}

void CUSBStream::FreeEffectProcessor() {
  PAGED_CODE();
  EffectBlockProcessor::Destroy(m_EffectProcessor);
}

void CUSBStream::StartEffectProcessor() {
  if (m_EffectProcessor == nullptr) return;
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  m_EffectProcessor->SetFormat(&m_CurrentFormat);
  KeReleaseSpinLock(&m_EngineLock, irql);
}

void CUSBStream::ResetEffectProcessor() {
  if (m_EffectProcessor == nullptr) return;
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  m_EffectProcessor->Reset();
  KeReleaseSpinLock(&m_EngineLock, irql);
}

namespace {

// Whether any frame carries sound beyond its first pair of samples.
bool SoundsBeyondThePair(const UCHAR* data, ULONG frames, ULONG align, ULONG pairBytes) {
  for (ULONG f = 0; f < frames; ++f, data += align) {
    for (ULONG b = pairBytes; b < align; ++b) {
      if (data[b] != 0) return true;
    }
  }
  return false;
}

}  // namespace

void CUSBStream::RunEffectPass(void* data, ULONG bytes, BOOLEAN limit) {
  const ULONG align = m_CurrentFormat.Format.nBlockAlign;
  const ULONG channels = m_CurrentFormat.Format.nChannels;
  EffectBlockProcessor* limiter = limit ? m_EffectProcessor : nullptr;
  if (data == nullptr || align == 0 || EffectiveFormatTag(m_CurrentFormat) != WAVE_FORMAT_PCM) return;
  // Without a limiter, a block with nothing to mix stays as it is, bit for bit.
  const ULONG pairBytes = kDeviceChannels * (m_CurrentFormat.Format.wBitsPerSample / 8);
  if (limiter == nullptr && (channels <= kDeviceChannels ||
                             !SoundsBeyondThePair(static_cast<const UCHAR*>(data), bytes / align, align, pairBytes))) {
    return;
  }
  FloatModeGuard floatMode;
  KeAcquireSpinLockAtDpcLevel(&m_EngineLock);
  auto* pcm = static_cast<UCHAR*>(data);
  const ULONG frames = bytes / align;
  for (ULONG done = 0; done < frames && m_ChannelBuffers != nullptr && m_FloatScratch != nullptr;) {
    const ULONG chunk = frames - done < kEngineBlockFrames ? frames - done : kEngineBlockFrames;
    UCHAR* chunkData = pcm + static_cast<SIZE_T>(done) * align;
    if (!NT_SUCCESS(PcmToPlanarFloat(chunkData, m_ChannelBuffers, m_FloatScratch, chunk, m_CurrentFormat))) break;
    ChannelMixer(m_ChannelBuffers, channels, kDeviceChannels, chunk, kPlainMix);
    // The device plays the pair alone (the chip streams pack it after this pass).
    if (limiter != nullptr) limiter->Process(m_ChannelBuffers, chunk, kDeviceChannels);
    PlanarFloatToPcm(chunkData, m_ChannelBuffers, m_FloatScratch, chunk, m_CurrentFormat);
    done += chunk;
  }
  KeReleaseSpinLockFromDpcLevel(&m_EngineLock);
}
