// Pool tags: four characters in the order they appear in memory (and in pool reports).
#pragma once

#include <wdm.h>

constexpr ULONG MakePoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
         static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// UAC2 streams: the capture ring and the valid-alternate-settings request.
constexpr ULONG kTagUs20 = MakePoolTag("US20");
// The vendor request a UAC2 render stream sends for the device's own wave format.
constexpr ULONG kTagPmet = MakePoolTag("pmet");
// The USB stream's own records: clients, format and alternate-setting records, the limiter.
constexpr ULONG kTagUsbs = MakePoolTag("USBS");
