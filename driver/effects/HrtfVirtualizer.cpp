/*
 * Turns channel directions into HRTF engine settings. SetChannelDirection wraps the azimuth,
 * clamps the elevation and looks up the channel's filter pair for the current rate. It lets the
 * sign of the quantised azimuth decide which ear takes which filter, then passes taps, delays and
 * a distance gain to the engine. Directions reach the engine only while it exists, and Init clears
 * its filters, so SetSampleRate or SetChannelDirection must follow Allocate.
 */
#include "effects/HrtfVirtualizer.h"

#include <new>

#include "effects/AngleWrap.h"
#include "effects/EffectsPoolTags.h"
#include "common/PoolHelpers.h"

namespace {

constexpr float kDefaultElevation = 0.5f;
constexpr float kMaxGain = 6.31f;

LONG RoundToGrid(float value, LONG step) {
  const float half = static_cast<float>(step) / 2.0f;
  // Rounds half away from zero, then truncates to the grid: 7.5 on a grid of 6 gives 10, then 6,
  // and -4 gives -7, then -6.
  const LONG shifted = static_cast<LONG>(value >= 0 ? value + half : value - half);  // toward zero
  return shifted / step * step;
}

LONG AzimuthGrid(LONG elevation) {
  const LONG magnitude = elevation < 0 ? -elevation : elevation;
  if (magnitude <= 30) return 3;
  return magnitude <= 60 ? 6 : 12;
}

}  // namespace

void QuantizeDirection(float azimuth, float elevation, LONG* quantizedAzimuth, LONG* quantizedElevation) {
  const LONG qe = RoundToGrid(elevation, 6);
  LONG qa = (qe == 90 || qe == -90) ? 0 : RoundToGrid(azimuth, AzimuthGrid(qe));
  // For example, -179 on the 3-degree grid rounds to -180 and wraps to 180.
  if (qa < -177) qa += 360;
  *quantizedAzimuth = qa;
  *quantizedElevation = qe;
}

bool HrtfFilterLookup(ULONG channel, ULONG sampleRate, float azimuth, float elevation, HrtfEarFilters* filters) {
  const HrtfFilterRecord* record = HrtfFilterRecordFor(sampleRate, channel);
  if (record == nullptr) return false;
  LONG qa = 0;
  LONG qe = 0;
  QuantizeDirection(azimuth, elevation, &qa, &qe);
  // Set B is the near ear: the left one for a source on the left.
  const bool left = qa < 0;
  filters->taps[0] = left ? record->tapsB : record->tapsA;
  filters->delay[0] = left ? record->delayB : record->delayA;
  filters->taps[1] = left ? record->tapsA : record->tapsB;
  filters->delay[1] = left ? record->delayA : record->delayB;
  return true;
}

HrtfVirtualizer* HrtfVirtualizer::Construct(void* memory) {
  return memory == nullptr ? nullptr : new (memory) HrtfVirtualizer();
}

bool HrtfVirtualizer::Allocate() {
  PAGED_CODE();
  if (m_Engine == nullptr) {
    m_Engine = HrtfEngine::Construct(AllocateZeroedPool(sizeof(HrtfEngine), NonPagedPoolNx, kTagHrtf));
    if (m_Engine == nullptr) return false;
  }
  // An engine that exists but fails Init is kept for Free.
  return m_Engine->Init(kChannels);
}

void HrtfVirtualizer::Free() {
  if (m_Engine == nullptr) return;
  m_Engine->Release();
  FreeTaggedPool(m_Engine);
  m_Engine = nullptr;
}

void HrtfVirtualizer::SetSampleRate(ULONG sampleRate) {
  m_SampleRate = sampleRate;
  for (ULONG c = 0; c < kChannels; ++c)
    SetChannelDirection(c, static_cast<float>(m_Azimuth[c]), kDefaultElevation, m_ReferenceDistance);
}

void HrtfVirtualizer::SetChannelDirection(ULONG channel, float azimuth, float elevation, float distance) {
  // The self-comparisons catch a NaN angle, and !(distance >= 0) refuses a NaN distance as well as
  // a negative one.
  if (m_Engine == nullptr || !(distance >= 0.0f) || azimuth != azimuth || elevation != elevation) return;
  const float a = WrapDegrees(azimuth);
  const float e = elevation > 90.0f ? 90.0f : (elevation < -90.0f ? -90.0f : elevation);
  HrtfEarFilters filters;
  if (!HrtfFilterLookup(channel, m_SampleRate, a, e, &filters)) return;
  // Distance 10 gives 3 and distance 60 gives 0.5; distances 3 and 0 both give the cap of 6.31.
  const float ratio = distance == 0.0f ? kMaxGain : m_ReferenceDistance / distance;
  const float gain = ratio < kMaxGain ? ratio : kMaxGain;
  m_Engine->SetDirection(channel, a, e, gain, filters.taps[0], filters.delay[0], filters.taps[1], filters.delay[1]);
}

void HrtfVirtualizer::Process(float* const* channels, void*, ULONG frames) {
  if (m_Engine == nullptr || channels == nullptr) return;
  for (ULONG offset = 0; offset < frames; offset += HrtfEngine::kBlockFrames) {
    // 150 frames go as 64, 64 and 22, each rendered in place because both pointer lists are the
    // same.
    const ULONG n = frames - offset < HrtfEngine::kBlockFrames ? frames - offset : HrtfEngine::kBlockFrames;
    float* step[kChannels];
    for (ULONG c = 0; c < kChannels; ++c) step[c] = channels[c] + offset;
    m_Engine->Process(step, step, n);
  }
}

void HrtfVirtualizer::Reset() {
  if (m_Engine != nullptr) m_Engine->Reset();
}
