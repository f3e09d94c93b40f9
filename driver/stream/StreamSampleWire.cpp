// The sample form of a stream's wire against its client's.
#include "stream/StreamSampleWire.h"

namespace {

constexpr UCHAR kOffsetBinaryZero = 0x80;
constexpr UCHAR kTopBit = 0x80;

}  // namespace

StreamSampleWire StreamSampleWire::For(const StreamSettingRecord* Setting) {
  // The formats published for a setting of one-byte subframes are KS 8-bit PCM.
  const BOOLEAN byteSamples = Setting != nullptr && Setting->SubframeBytes == 1;
  const BOOLEAN signedWire = StreamSettingHasSignedBytes(Setting);
  StreamSampleWire wire = {};
  wire.ClientSilence = byteSamples ? kOffsetBinaryZero : 0;
  wire.FlipsTopBit = signedWire;
  return wire;
}

void StreamSampleWire::Flip(UCHAR* Data, ULONG Bytes) const {
  if (!FlipsTopBit || Data == nullptr) {
    return;
  }
  for (ULONG i = 0; i < Bytes; ++i) {
    Data[i] ^= kTopBit;
  }
}
