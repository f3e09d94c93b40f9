// A sine tone written straight into interleaved samples of a wave format: integer PCM of 8 to
// 32 bits (valid bits left-justified in the container) or IEEE float. The same sample goes to
// every channel. Safe at DISPATCH_LEVEL: no allocation, no lock.
#pragma once

#include <cstdint>

#include <mmreg.h>

namespace testbed {

class ToneSignal {
 public:
  ToneSignal(double frequencyHz, double levelDbfs) : frequency_(frequencyHz), level_(levelDbfs) {}

  // Fills bytes (whole frames only; a trailing partial frame is zeroed) and moves the phase on.
  void Fill(const WAVEFORMATEXTENSIBLE& format, uint8_t* bytes, size_t size);
  uint64_t FramesWritten() const { return frame_; }

 private:
  double frequency_;
  double level_;
  uint64_t frame_ = 0;
};

// Whether the format carries IEEE float samples.
bool IsFloatFormat(const WAVEFORMATEXTENSIBLE& format);

}  // namespace testbed
