// The client formats the driver benchmarks feed their paths: integer PCM, extensible.
#pragma once

#include <ksmedia.h>
#include <mmreg.h>

inline WAVEFORMATEXTENSIBLE BenchPcmFormat(USHORT channels, ULONG rate, USHORT bits) {
  WAVEFORMATEXTENSIBLE f = {};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<USHORT>(channels * (bits / 8));
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.cbSize = 22;
  f.Samples.wValidBitsPerSample = bits;
  f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}
