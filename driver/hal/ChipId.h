// How a chip names itself: the leading code units of its identification string, and the string
// as a device sent it. The factory's rows and the class HALs' probes match one against the other.
#pragma once

#include <wdm.h>

// A chip identification code: the leading UTF-16 code units of the chip's string descriptor.
struct ChipIdCode {
  const WCHAR* Units;
  UCHAR Count;
};

// A string descriptor's text as received: only units inside what the device sent count.
struct ChipIdString {
  static constexpr ULONG kBufferBytes = 104;
  static constexpr ULONG kMaxUnits = (kBufferBytes - 2) / 2;
  WCHAR Units[kMaxUnits];
  ULONG Count;
};

// Validates a string descriptor answer (bLength >= 2, type 3, bLength within what was
// received) and takes its text. STATUS_UNSUCCESSFUL when the answer is not a string.
NTSTATUS ChipIdStringFromDescriptor(const UCHAR* Buffer, ULONG Received, ChipIdString* Id);

BOOLEAN ChipIdMatches(const ChipIdCode& Code, const ChipIdString& Id);
