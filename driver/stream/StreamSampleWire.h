// How a stream's client samples differ from the device's: KS 8-bit PCM is unsigned (offset by
// 0x80) while a USB Type I PCM sample of one byte is signed, and only the PCM8 format carries
// unsigned bytes on the wire too; wider PCM and float are alike on both sides. The stream takes
// this from the setting it selects and converts in its URB path, render and capture alike.
// IRQL: For at PASSIVE_LEVEL with the selection; ToWire and ToClient at DISPATCH_LEVEL.
#pragma once

#include "descriptors/StreamSetting.h"

struct StreamSampleWire {
  // The byte a client's silence is made of.
  UCHAR ClientSilence;
  // Each one-byte sample's top bit differs between the two sides.
  BOOLEAN FlipsTopBit;

  // The wire of a setting whose published formats a client opens; null (no setting): as the client.
  static StreamSampleWire For(const StreamSettingRecord* Setting);

  // Client samples into the device's form, or the device's into the client's, in place.
  void ToWire(UCHAR* Data, ULONG Bytes) const { Flip(Data, Bytes); }
  void ToClient(UCHAR* Data, ULONG Bytes) const { Flip(Data, Bytes); }

 private:
  void Flip(UCHAR* Data, ULONG Bytes) const;
};
