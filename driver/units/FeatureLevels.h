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

// A level's CUR through Read(bytes, length), which sends the request; the value in 16.16 dB.
template <typename Read>
NTSTATUS ReadLevel(ULONG selector, LONG* value, Read read) {
  if (value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR bytes[2] = {};
  const ULONG length = IsOneByteLevel(selector) ? 1 : 2;
  const NTSTATUS status = read(bytes, length);
  if (NT_SUCCESS(status)) {
    *value = LevelFromDevice(bytes, length);
  }
  return status;
}

// A level in 16.16 dB to the device through Write(bytes, length), which sends the request.
template <typename Write>
NTSTATUS WriteLevel(ULONG selector, LONG value, Write write) {
  UCHAR bytes[2] = {};
  const ULONG length = IsOneByteLevel(selector) ? 1 : 2;
  LevelToDevice(value, bytes, length);
  return write(bytes, length);
}

// A switch's one-byte CUR through Read(byte), which sends the request.
template <typename Read>
NTSTATUS ReadSwitch(UCHAR* value, Read read) {
  if (value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR byte = 0;
  const NTSTATUS status = read(&byte);
  if (NT_SUCCESS(status)) {
    *value = byte;
  }
  return status;
}
