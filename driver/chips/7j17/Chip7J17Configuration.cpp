// The 7J17 settings switches and descriptor rewrite; paged, PASSIVE_LEVEL.
#include "chips/7j17/Chip7J17Configuration.h"

#include "common/PoolHelpers.h"
#include "common/PoolTag.h"

// Each row ties a setting name to a switch member of Chip7J17Switches; the array size of 14 is one
// row per switch.
const Chip7J17SwitchSetting kChip7J17SwitchSettings[14] = {
    {u"DisableMicInAAUnit", &Chip7J17Switches::DisableMicInAAUnit, 0},
    {u"DisableLineInAAUnit", &Chip7J17Switches::DisableLineInAAUnit, 0},
    {u"DisableMicInRecUnit", &Chip7J17Switches::DisableMicInRecUnit, 0},
    {u"DisableLineInRecUnit", &Chip7J17Switches::DisableLineInRecUnit, 0},
    {u"DisableStereoMixRecUnit", &Chip7J17Switches::DisableStereoMixRecUnit, 1},
    {u"DisableLineInTerminal", &Chip7J17Switches::DisableLineInTerminal, 0},
    {u"DisableMicInTerminal", &Chip7J17Switches::DisableMicInTerminal, 0},
    {u"DisableSpdifInTerminal", &Chip7J17Switches::DisableSpdifInTerminal, 0},
    {u"SupportHPOut", &Chip7J17Switches::SupportHPOut, 1},
    {u"SupportSpdifOut", &Chip7J17Switches::SupportSpdifOut, 1},
    {u"Disable2ChOutSupported", &Chip7J17Switches::Disable2ChOutSupported, 0},
    {u"Disable4ChOutSupported", &Chip7J17Switches::Disable4ChOutSupported, 0},
    {u"Disable6ChOutSupported", &Chip7J17Switches::Disable6ChOutSupported, 0},
    {u"Disable8ChOutSupported", &Chip7J17Switches::Disable8ChOutSupported, 0},
};

namespace {

using Switches = Chip7J17Switches;

// The rewritten descriptor is never longer than the 509 received bytes, since the mixer and
// selector at most keep their source lengths, so 4096 bytes hold it.
constexpr ULONG kWorkBytes = 4096;
// Blocks from here on are the streaming interfaces and do not count toward the Audio Control
// total.
constexpr ULONG kStreamingStart = 0xDA;
constexpr ULONG kConfigurationTotalAt = 2;
// 9 configuration bytes, 9 interface bytes, then the header's wTotalLength at its offset 5: 9 + 9
// + 5 = 23.
constexpr ULONG kHeaderTotalAt = 23;
// The header's 10 bytes start the Audio Control total, since the block at offset 0 is never added
// to it.
constexpr ULONG kHeaderBytes = 10;
constexpr UCHAR kStreamingInputId = 1;
constexpr UCHAR kMicAAUnitId = 9;
constexpr UCHAR kLineAAUnitId = 11;
constexpr UCHAR kSixChannels = 6;
constexpr UCHAR kEightChannels = 8;
constexpr USHORT kSixChannelConfig = 0x003F;
constexpr USHORT kEightChannelConfig = 0x063F;
// A feature unit of six channels with one control byte each: 7 + 7 = 14 bytes, against the
// source's 16 for eight channels.
constexpr UCHAR kShortFeatureUnit = 14;
// The three-byte sampling rate at offset 24 of the last alternate block is overwritten with 96000,
// low byte first.
constexpr ULONG kLastRateAt = 24;
constexpr ULONG kLastRate = 96000;

// The recording sources left, as the selector lists them.
struct RecordingSources {
  // Four places, one for each row of kRecordingSources.
  UCHAR Ids[4];
  ULONG Count;
};

// switch that drops the source, its unit id
struct RecordingSource {
  UCHAR Switches::*Disabled;
  UCHAR Id;
};
// Table order is the order the selector and the recording terminal see the sources.
constexpr RecordingSource kRecordingSources[] = {
    {&Switches::DisableMicInRecUnit, 8},
    {&Switches::DisableLineInRecUnit, 15},
    {&Switches::DisableSpdifInTerminal, 16},
    {&Switches::DisableStereoMixRecUnit, 2},
};

// Keeps each source whose switch is clear. Example: only DisableStereoMixRecUnit set gives ids 8,
// 15, 16 and a count of 3.
RecordingSources RecordingSourcesOf(const Switches& S) {
  RecordingSources sources = {};
  for (const RecordingSource& source : kRecordingSources) {
    if (S.*source.Disabled == 0) {
      sources.Ids[sources.Count++] = source.Id;
    }
  }
  return sources;
}

struct RewriteState {
  const Switches& S;
  RecordingSources Recording;
};

BOOLEAN AnyInputTerminal(const Switches& S) {
  // False only when all three input terminals are off; then the recording terminal and the capture
  // interface are dropped.
  return !(S.DisableMicInTerminal && S.DisableLineInTerminal && S.DisableSpdifInTerminal);
}
// With both off, the mixer is dropped and the feature unit behind it reads the streaming input.
BOOLEAN BothAAUnitsDisabled(const Switches& S) { return S.DisableMicInAAUnit && S.DisableLineInAAUnit; }
UCHAR OutputChannels(const Switches& S) { return S.Disable8ChOutSupported ? kSixChannels : kEightChannels; }
USHORT OutputChannelConfig(const Switches& S) {
  return S.Disable8ChOutSupported ? kSixChannelConfig : kEightChannelConfig;
}
void PutU16(UCHAR* At, USHORT Value) {
  At[0] = UCHAR(Value);
  At[1] = UCHAR(Value >> 8);
}

ULONG CopyBlock(const UCHAR* Block, ULONG Length, UCHAR* Out, const RewriteState&) {
  RtlCopyMemory(Out, Block, Length);
  return Length;
}

ULONG WriteStreamingInput(const UCHAR* Block, ULONG Length, UCHAR* Out, const RewriteState& State) {
  RtlCopyMemory(Out, Block, Length);
  if (State.S.Disable8ChOutSupported) {
    // Bytes 7 to 9 of the input terminal are bNrChannels and wChannelConfig.
    Out[7] = kSixChannels;
    PutU16(Out + 8, kSixChannelConfig);
  }
  return Length;
}

// Rebuilds the mixer from its first four bytes: the streaming input is always a pin, each enabled
// analogue unit adds a pin and two input channels, and a mixer with neither is dropped.
ULONG WriteMixer(const UCHAR* Block, ULONG, UCHAR* Out, const RewriteState& State) {
  const Switches& s = State.S;
  if (BothAAUnitsDisabled(s)) {
    return 0;
  }
  RtlCopyMemory(Out, Block, 4);
  const UCHAR channels = OutputChannels(s);
  ULONG pins = 0;
  ULONG inputChannels = channels;
  Out[5 + pins++] = kStreamingInputId;
  if (!s.DisableMicInAAUnit) {
    Out[5 + pins++] = kMicAAUnitId;
    inputChannels += 2;
  }
  if (!s.DisableLineInAAUnit) {
    Out[5 + pins++] = kLineAAUnitId;
    inputChannels += 2;
  }
  // One bit per output and input channel pair, rounded up. Example: eight channels with both units
  // gives 8 × 12 = 96 bits, 12 bytes.
  const ULONG bitmapBytes = (channels * inputChannels + 7) / 8;
  Out[4] = UCHAR(pins);
  UCHAR* after = Out + 5 + pins;
  after[0] = channels;
  PutU16(after + 1, OutputChannelConfig(s));
  after[3] = 0;                               // iChannelNames
  RtlZeroMemory(after + 4, bitmapBytes + 1);  // no programmable controls, no iMixer
  // Five leading bytes, the pins, four channel bytes, the bitmap and iMixer. Example: eight
  // channels, both units: 10 + 3 + 12 = 25, the source length.
  const ULONG length = 10 + pins + bitmapBytes;
  Out[0] = UCHAR(length);
  return length;
}

ULONG WriteFeatureBehindMixer(const UCHAR* Block, ULONG Length, UCHAR* Out, const RewriteState& State) {
  RtlCopyMemory(Out, Block, Length);
  if (BothAAUnitsDisabled(State.S)) {
    // Byte 4 is bSourceID; with the mixer gone, the source is the streaming input.
    Out[4] = kStreamingInputId;
  }
  if (!State.S.Disable8ChOutSupported) {
    return Length;
  }
  Out[0] = kShortFeatureUnit;
  // Bytes 14 and 15 of the copy stay in the buffer, but the next block is written over them since
  // only 14 are counted.
  Out[kShortFeatureUnit - 1] = 0;  // iFeature after the six channels' controls
  return kShortFeatureUnit;
}

ULONG WriteRecordingTerminal(const UCHAR* Block, ULONG Length, UCHAR* Out, const RewriteState& State) {
  RtlCopyMemory(Out, Block, Length);
  if (State.Recording.Count == 1) {
    // Byte 7 is bSourceID: with one source left, the selector is dropped and the terminal reads
    // that source directly.
    Out[7] = State.Recording.Ids[0];
  }
  return Length;
}

ULONG WriteSelector(const UCHAR* Block, ULONG, UCHAR* Out, const RewriteState& State) {
  const RecordingSources& sources = State.Recording;
  // With fewer than two sources the selector is dropped, and WriteRecordingTerminal points past
  // it.
  if (sources.Count < 2) {
    return 0;
  }
  RtlCopyMemory(Out, Block, 4);
  Out[4] = UCHAR(sources.Count);
  RtlCopyMemory(Out + 5, sources.Ids, sources.Count);
  Out[5 + sources.Count] = 0;  // iSelector
  // Five leading bytes, the pins and iSelector. Example: three sources give 9.
  const ULONG length = 6 + sources.Count;
  Out[0] = UCHAR(length);
  return length;
}

ULONG WriteLastAlternate(const UCHAR* Block, ULONG Length, UCHAR* Out, const RewriteState&) {
  RtlCopyMemory(Out, Block, Length);
  Out[kLastRateAt] = UCHAR(kLastRate);
  Out[kLastRateAt + 1] = UCHAR(kLastRate >> 8);
  Out[kLastRateAt + 2] = UCHAR(kLastRate >> 16);
  return Length;
}

typedef BOOLEAN (*PFN_KEEP_BLOCK)(const Switches&);
typedef ULONG (*PFN_WRITE_BLOCK)(const UCHAR* Block, ULONG Length, UCHAR* Out, const RewriteState& State);

BOOLEAN Always(const Switches&) { return TRUE; }
BOOLEAN MicTerminal(const Switches& S) { return !S.DisableMicInTerminal; }
BOOLEAN MicRecUnit(const Switches& S) { return !S.DisableMicInRecUnit; }
BOOLEAN MicAAUnit(const Switches& S) { return !S.DisableMicInAAUnit; }
// Stereo mix is only kept when both analogue units feed it, which MakeConsistent also enforces on
// the switch.
BOOLEAN StereoMixSource(const Switches& S) {
  return !S.DisableStereoMixRecUnit && !S.DisableMicInAAUnit && !S.DisableLineInAAUnit;
}
BOOLEAN LineTerminal(const Switches& S) { return !S.DisableLineInTerminal; }
BOOLEAN LineRecUnit(const Switches& S) { return !S.DisableLineInRecUnit; }
BOOLEAN LineAAUnit(const Switches& S) { return !S.DisableLineInAAUnit; }
BOOLEAN SpdifTerminal(const Switches& S) { return !S.DisableSpdifInTerminal; }
BOOLEAN StereoMixRecUnit(const Switches& S) { return !S.DisableStereoMixRecUnit; }
BOOLEAN EightChannels(const Switches& S) { return !S.Disable8ChOutSupported; }
BOOLEAN TwoChannels(const Switches& S) { return !S.Disable2ChOutSupported; }
BOOLEAN FourChannels(const Switches& S) { return !S.Disable4ChOutSupported; }
BOOLEAN SixChannels(const Switches& S) { return !S.Disable6ChOutSupported; }

// source offset, length, kept when, how it is written
struct LayoutBlock {
  ULONG Offset;
  ULONG Length;
  PFN_KEEP_BLOCK Keep;
  PFN_WRITE_BLOCK Write;
};
// Rows are in output order and cover the source without gaps; each Keep decides on the consistent
// switches whether its block is written at all.
constexpr LayoutBlock kLayout[] = {
    {0x00, 28, Always, CopyBlock},  // configuration, Audio Control interface and header
    {0x1C, 12, Always, WriteStreamingInput},
    {0x28, 12, MicTerminal, CopyBlock},
    {0x34, 10, MicRecUnit, CopyBlock},
    {0x3E, 10, MicAAUnit, CopyBlock},
    {0x48, 25, Always, WriteMixer},
    {0x61, 16, Always, WriteFeatureBehindMixer},
    {0x71, 9, Always, CopyBlock},
    {0x7A, 13, StereoMixSource, CopyBlock},
    {0x87, 9, AnyInputTerminal, WriteRecordingTerminal},
    {0x90, 10, Always, WriteSelector},
    {0x9A, 12, LineTerminal, CopyBlock},
    {0xA6, 10, LineRecUnit, CopyBlock},
    {0xB0, 10, LineAAUnit, CopyBlock},
    {0xBA, 12, SpdifTerminal, CopyBlock},
    {0xC6, 10, StereoMixRecUnit, CopyBlock},
    {0xD0, 10, SpdifTerminal, CopyBlock},
    {0xDA, 9, Always, CopyBlock},  // render interface, alternate setting 0
    {0xE3, 46, EightChannels, CopyBlock},
    {0x111, 46, TwoChannels, CopyBlock},
    {0x13F, 46, FourChannels, CopyBlock},
    {0x16D, 46, SixChannels, CopyBlock},
    {0x19B, 43, Always, WriteLastAlternate},
    {0x1C6, 55, AnyInputTerminal, CopyBlock},  // capture interface
};
// The layout must end exactly at the chip's descriptor size, 0x1C6 + 55 = 509 bytes.
static_assert(kLayout[sizeof(kLayout) / sizeof(kLayout[0]) - 1].Offset +
                      kLayout[sizeof(kLayout) / sizeof(kLayout[0]) - 1].Length ==
                  kChip7J17ConfigurationBytes,
              "the layout covers the chip's descriptor");

// A disabled terminal turns off the units fed by it, and either analogue unit off turns off stereo
// mix; the caller's switches are changed.
void MakeConsistent(Switches* S) {
  if (S->DisableMicInTerminal) {
    S->DisableMicInAAUnit = S->DisableMicInRecUnit = S->DisableStereoMixRecUnit = 1;
  }
  if (S->DisableLineInTerminal) {
    S->DisableLineInAAUnit = S->DisableLineInRecUnit = S->DisableStereoMixRecUnit = 1;
  }
  if (S->DisableMicInAAUnit || S->DisableLineInAAUnit) {
    S->DisableStereoMixRecUnit = 1;
  }
}

}  // namespace

// Rewrites the configuration in place from the switches; on a failing return Configuration is
// untouched, though the switches may already have been made consistent.
NTSTATUS Rewrite7J17Configuration(UCHAR* Configuration, ULONG Received, Chip7J17Switches* Switches) {
  PAGED_CODE();
  MakeConsistent(Switches);
  // At least one of six and eight channel output must stay.
  if (Switches->Disable6ChOutSupported && Switches->Disable8ChOutSupported) {
    return STATUS_UNSUCCESSFUL;
  }
  if (Configuration == nullptr || Received < kChip7J17ConfigurationBytes) {
    return STATUS_UNSUCCESSFUL;
  }
  // Zeroed, so any byte no writer sets reads as 0.
  auto* work = static_cast<UCHAR*>(AllocateZeroedPool(kWorkBytes, PagedPool, kTagChip7J17));
  if (work == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  const RewriteState state = {*Switches, RecordingSourcesOf(*Switches)};
  ULONG written = 0;
  ULONG controlBytes = kHeaderBytes;
  for (const LayoutBlock& block : kLayout) {
    if (!block.Keep(*Switches)) {
      continue;
    }
    const ULONG length = block.Write(Configuration + block.Offset, block.Length, work + written, state);
    // Only blocks between the header block and the streaming start add to the Audio Control total.
    if (block.Offset != 0 && block.Offset < kStreamingStart) {
      controlBytes += length;
    }
    written += length;
  }
  // Both totals are patched after the walk, when the kept lengths are known.
  PutU16(work + kHeaderTotalAt, USHORT(controlBytes));
  PutU16(work + kConfigurationTotalAt, USHORT(written));
  // Only the written bytes are copied back; bytes past them keep what was received.
  RtlCopyMemory(Configuration, work, written);
  FreeTaggedPool(work);
  return STATUS_SUCCESS;
}
