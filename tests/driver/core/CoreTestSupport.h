// Small builders shared by the driver-core tests: pool-allocated objects held by one
// reference, wave formats, and a DSP unit that records what the engine hands it.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <utility>
#include <vector>

#include "interfaces/DspUnitInterface.h"
#include "common/PoolTag.h"
#include "engine/StreamEngine.h"

namespace coretest {

constexpr ULONG kTestTag = MakePoolTag("Test");

// Holds the one reference a creator has; releases it at scope end.
template <typename T>
class Held {
 public:
  Held() = default;
  explicit Held(T* object) : object_(object) {}
  Held(Held&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Held& operator=(Held&& other) noexcept {
    Reset();
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  ~Held() { Reset(); }
  T* operator->() const { return object_; }
  T* get() const { return object_; }
  void Reset() {
    if (object_ != nullptr) static_cast<CUnknown*>(object_)->NonDelegatingRelease();
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

template <typename T, typename... Args>
Held<T> Make(Args&&... args) {
  T* object = new (NonPagedPoolNx, kTestTag) T(std::forward<Args>(args)...);
  static_cast<CUnknown*>(object)->NonDelegatingAddRef();
  return Held<T>(object);
}

inline WAVEFORMATEXTENSIBLE Pcm(USHORT channels, ULONG rate, USHORT bits, bool extensible = true) {
  WAVEFORMATEXTENSIBLE f = {};
  const USHORT container = bits == 24 ? 3 : bits / 8;
  f.Format.wFormatTag = extensible ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.nBlockAlign = static_cast<USHORT>(channels * container);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.wBitsPerSample = bits;
  f.Format.cbSize = extensible ? 22 : 0;
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = channels == 2 ? 3 : 0;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

inline WAVEFORMATEXTENSIBLE IeeeFloat(USHORT channels, ULONG rate) {
  WAVEFORMATEXTENSIBLE f = Pcm(channels, rate, 32);
  f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  return f;
}

// A DSP unit that records each Process call and can scale, fail or watch the float mode.
class RecordingDspUnit : public DspUnitInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  RecordingDspUnit() : CUnknown(nullptr) {}

  NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE*) override {
    ++starts;
    return STATUS_SUCCESS;
  }
  NTSTATUS StopDSP() override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override {
    ++resets;
    return STATUS_SUCCESS;
  }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG count) override {
    frames.push_back(count);
    mxcsr.push_back(_mm_getcsr());
    lastData = data;
    if (gain != 1.0f && format->Format.nChannels <= 8) {
      auto** channels = static_cast<float**>(data);
      for (ULONG c = 0; c < format->Format.nChannels; ++c)
        for (ULONG i = 0; i < count; ++i) channels[c][i] *= gain;
    }
    return frames.size() == failAtCall ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  }

  std::vector<ULONG> frames;
  std::vector<unsigned> mxcsr;
  void* lastData = nullptr;
  float gain = 1.0f;
  size_t failAtCall = 0;  // 1-based; 0 never fails
  int starts = 0;
  int resets = 0;
};

inline NTSTATUS RecordingDspUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_DspUnitInterface)) {
    *out = static_cast<DspUnitInterface*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

// A stream engine whose current format a test sets, as the USB stream does for its client.
class TestEngine : public CStreamEngine {
 public:
  explicit TestEngine(ULONG id = 1) : CStreamEngine(nullptr, id) {}
  void SetCurrentFormat(const WAVEFORMATEXTENSIBLE& format) { m_CurrentFormat = format; }
  float** ChannelBuffers() const { return m_ChannelBuffers; }
};

}  // namespace coretest
