// The format records a USB Audio Class 1 format type descriptor publishes: its rates (a
// discrete list or the standard rates inside a continuous range), channel masks by direction
// and channel count, and the sub-format its wFormatTag stands for.
#pragma once

#include "descriptors/StreamSetting.h"
#include "descriptors/Uac1Descriptors.h"
#include "interfaces/UnitTypes.h"

enum class Uac1SubFormat : UCHAR { Pcm, IeeeFloat, Iec61937DolbyDigital, Iec61937Wma };

struct Uac1FormatRecord {
  USHORT Channels;
  USHORT BitsPerSample;
  USHORT ValidBitsPerSample;
  USHORT BlockAlign;
  ULONG SampleRate;
  ULONG ChannelMask;
  Uac1SubFormat SubFormat;
};

class Uac1FormatSink {
 public:
  virtual NTSTATUS AddFormat(const Uac1FormatRecord& Record) = 0;

 protected:
  ~Uac1FormatSink() = default;
};

ULONG Uac1ChannelMask(ULONG Direction, ULONG Channels);

// The rates a device may be offered: a continuous range publishes those of the table inside it,
// and a bound above HighestBound is STATUS_INVALID_PARAMETER; a discrete list publishes its own
// rates, or the table when DiscreteAsTable is set.
struct Uac1RateTable {
  const ULONG* Rates;
  ULONG Count;
  ULONG HighestBound;
  BOOLEAN DiscreteAsTable;
};
// The standard rates from 8000 to 96000 Hz, discrete lists as they are.
extern const Uac1RateTable kUac1StandardRates;

// Rates of a validated format type descriptor, in publication order.
struct Uac1RateList {
  ULONG Rates[255];
  ULONG Count;
};
NTSTATUS Uac1FormatRates(const UsbDescriptorView& FormatType, Uac1RateList* Rates,
                         const Uac1RateTable& Table = kUac1StandardRates);

// Hands every record of one validated format type descriptor to Sink, with the given mask.
// Formats StreamFormatIsCarried refuses, and rates of 0 Hz, are skipped without failing.
NTSTATUS Uac1PublishFormats(const UsbDescriptorView& FormatType, USHORT FormatTag, ULONG ChannelMask,
                            Uac1FormatSink& Sink, const Uac1RateTable& Rates = kUac1StandardRates);
