// The wire forms of feature-unit levels: one byte in 0.25 dB steps for bass, mid, treble, AGC,
// bass boost and loudness, two bytes in 1/256 dB for the rest; both scaled to 16.16 dB.
#pragma once

#include <wdm.h>

inline bool IsOneByteLevel(ULONG selector) {
  return selector == 3 || selector == 4 || selector == 5 || selector == 7 || selector == 9 || selector == 10;
}

inline LONG LevelFromDevice(const UCHAR* bytes, ULONG length) {
  if (length == 1) {
    return LONG(static_cast<signed char>(bytes[0])) * 16384;
  }
  return LONG(static_cast<SHORT>(bytes[0] | (bytes[1] << 8))) * 256;
}

// bytes holds two bytes; only length of them are the value.
inline void LevelToDevice(LONG value, UCHAR* bytes, ULONG length) {
  const LONG wire = length == 1 ? (value >> 14) : (value >> 8);
  bytes[0] = UCHAR(wire);
  bytes[1] = UCHAR(wire >> 8);
}
