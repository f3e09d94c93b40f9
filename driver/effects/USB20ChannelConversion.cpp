/*
 * Wraps the plain down-mix and a block limiter as a DSP unit that the stream engine calls for each
 * transfer. Init obtains the limiter, and StartDSP hands it the stream format rewritten as float.
 * Process, under the unit's spin lock, folds the planar channels into the first m_OutputChannels,
 * silences the rest and runs the limiter over all of them. AttachChannelConversion builds the
 * unit, sets two outputs and inserts it into an engine, after which the engine's DSP list holds
 * the reference that keeps it alive.
 */
#include "effects/USB20ChannelConversion.h"

#include "effects/ChannelMixer.h"
#include "common/CoreTrace.h"
#include "effects/EffectsPoolTags.h"
#include "engine/StreamEngine.h"

namespace {

constexpr ULONG kLimiterMode = 0;
constexpr float kLimiterMaxGain = 1.0f;
constexpr float kLimiterCeiling = 1.0f;
constexpr ULONG kStereo = 2;
constexpr UCHAR kPlainMix = 1;
constexpr USHORT kFloatBits = 32;

bool IsFloat(const WAVEFORMATEXTENSIBLE& format) { return EffectiveFormatTag(format) == WAVE_FORMAT_IEEE_FLOAT; }

}  // namespace

CUSB20ChannelConversion::CUSB20ChannelConversion(PUNKNOWN outer) : CUnknown(outer) { KeInitializeSpinLock(&m_Lock); }

CUSB20ChannelConversion::~CUSB20ChannelConversion() {
  PAGED_CODE();
  // m_Limiter stays set after a failed Allocate in Init, so this path also frees a partly set-up
  // limiter.
  if (m_Limiter == nullptr) return;
  m_Limiter->Free();
  FreeTaggedPool(m_Limiter);
  m_Limiter = nullptr;
}

NTSTATUS CUSB20ChannelConversion::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSB20ChannelConversion::NonDelegatingQueryInterface");
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // Only IID_DspUnitInterface is answered, and the reference taken belongs to the caller.
  if (!IsEqualGUID(iid, IID_DspUnitInterface)) return STATUS_INVALID_PARAMETER;
  *out = static_cast<DspUnitInterface*>(this);
  AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS CUSB20ChannelConversion::Init() {
  PAGED_CODE();
  // The memory is non-paged and zeroed because the limiter is used in Process at up to
  // DISPATCH_LEVEL. Construct builds the object in place in it.
  void* memory = AllocateZeroedPool(sizeof(EffectBlockProcessor), NonPagedPoolNx, kTagUac2);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  m_Limiter = EffectBlockProcessor::Construct(memory);
  if (!m_Limiter->Allocate()) {
    CoreTrace(TRACE_LEVEL_ERROR, "CUSB20ChannelConversion::Init: no memory for the limiter");
    return STATUS_INSUFFICIENT_RESOURCES;  // the destructor returns what was obtained
  }
  m_Limiter->SetMode(kLimiterMode);
  m_Limiter->SetParameter(kLimiterMaxGain);
  m_Limiter->SetGain(kLimiterCeiling);
  return STATUS_SUCCESS;
}

NTSTATUS CUSB20ChannelConversion::Reserved1() { return STATUS_SUCCESS; }

NTSTATUS CUSB20ChannelConversion::Reserved2() { return STATUS_SUCCESS; }

// Example: 6 channels at 48000 Hz become nBlockAlign 24 and nAvgBytesPerSec 1152000. An extensible
// format keeps its tag and gets the float subformat instead, and a format that is already float
// comes back unchanged.
WAVEFORMATEXTENSIBLE CUSB20ChannelConversion::FloatFormatOf(const WAVEFORMATEXTENSIBLE& format) {
  WAVEFORMATEXTENSIBLE f = format;
  if (IsFloat(f)) return f;
  const bool extensible = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (!extensible) f.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  f.Format.nBlockAlign = static_cast<USHORT>(f.Format.nChannels * sizeof(float));
  f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * f.Format.nSamplesPerSec;
  f.Format.wBitsPerSample = kFloatBits;
  if (extensible) {
    f.Samples.wValidBitsPerSample = kFloatBits;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  }
  return f;
}

NTSTATUS CUSB20ChannelConversion::StartDSP(const WAVEFORMATEXTENSIBLE* format) {
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSB20ChannelConversion::StartDSP");
  if (format == nullptr) return STATUS_INVALID_PARAMETER;
  m_StreamFormat = *format;
  m_FloatFormat = FloatFormatOf(m_StreamFormat);
  // m_Limiter is null only when Init was not run or its pool allocation failed.
  if (m_Limiter != nullptr) m_Limiter->SetFormat(&m_FloatFormat);
  return STATUS_SUCCESS;
}

// Stopping only resets the limiter; both stored formats stay.
NTSTATUS CUSB20ChannelConversion::StopDSP() { return Reset(); }

NTSTATUS CUSB20ChannelConversion::Reset() {
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSB20ChannelConversion::Reset");
  if (m_Limiter != nullptr) m_Limiter->Reset();
  return STATUS_SUCCESS;
}

NTSTATUS CUSB20ChannelConversion::Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSB20ChannelConversion::Process");
  // Only a stream whose effective tag is PCM is processed. data is the array of nChannels planar
  // float channel pointers.
  if (format == nullptr || EffectiveFormatTag(*format) != WAVE_FORMAT_PCM) return STATUS_UNSUCCESSFUL;
  if (data == nullptr) return STATUS_INVALID_PARAMETER;
  auto* const* channels = static_cast<float* const*>(data);
  KLOCK_QUEUE_HANDLE handle;
  // The lock call is chosen by the current IRQL, since the render path may call at or below
  // DISPATCH_LEVEL.
  const bool atDispatch = KeGetCurrentIrql() >= DISPATCH_LEVEL;
  if (atDispatch) {
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_Lock, &handle);
  } else {
    KeAcquireInStackQueuedSpinLock(&m_Lock, &handle);
  }
  // Folds the nChannels planar channels into the first m_OutputChannels in place with kPlainMix.
  ChannelMixer(channels, format->Format.nChannels, m_OutputChannels, frames, kPlainMix);
  // What was folded in is not heard again, by the limiter or by the stream's own down-mix.
  for (ULONG c = m_OutputChannels; c < format->Format.nChannels; ++c) {
    RtlZeroMemory(channels[c], SIZE_T(frames) * sizeof(float));
  }
  // The limiter sees every channel, including the silenced ones.
  if (m_Limiter != nullptr) m_Limiter->Process(channels, frames);
  if (atDispatch) {
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
  } else {
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  return STATUS_SUCCESS;
}

NTSTATUS AttachChannelConversion(AudioHalInterface*, CStreamEngine* engine) {
  PAGED_CODE();
  if (engine == nullptr) return STATUS_INVALID_PARAMETER;
  // A failed allocation is reported as STATUS_INVALID_PARAMETER.
  auto* unit = new (NonPagedPoolNx, kTagSrHp) CUSB20ChannelConversion(nullptr);
  if (unit == nullptr) return STATUS_INVALID_PARAMETER;
  // Holds a reference through set-up so the unit survives the QueryInterface and Release pair
  // below.
  unit->NonDelegatingAddRef();
  NTSTATUS status = unit->Init();
  if (NT_SUCCESS(status)) {
    unit->SetOutputChannels(kStereo);
    DspUnitInterface* dsp = nullptr;
    status = unit->NonDelegatingQueryInterface(IID_DspUnitInterface, reinterpret_cast<PVOID*>(&dsp));
    if (NT_SUCCESS(status)) {
      // InsertDspUnit adds the engine's own reference, and dsp->Release drops the one
      // QueryInterface took.
      status = engine->InsertDspUnit(dsp);
      dsp->Release();
    }
  }
  if (!NT_SUCCESS(status)) CoreTrace(TRACE_LEVEL_ERROR, "AttachChannelConversion: failed, status 0x%08x", status);
  // Drops the set-up reference. On success the engine's list keeps the unit alive; on failure this
  // destroys it.
  unit->NonDelegatingRelease();
  return status;
}
