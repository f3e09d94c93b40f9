// The chip HAL family's rows. Columns are named above each table.
#include "chips/hal/ChipHal_tables.h"

#include "BuildProfile.h"
#include "chips/common/ChipCaptureStream.h"
#include "chips/common/ChipRenderStream.h"
#include "chips/094v1/Hal094V1.h"
#include "chips/2r58/Hal2R58.h"
#include "chips/352q/Hal352Q.h"
#include "chips/4m31/Hal4M31.h"
#include "chips/4m62/Hal4M62.h"
#include "chips/5h81/Hal5H81.h"
#include "chips/5h83/Hal5H83.h"
#include "chips/ab093v1/HalAb093V1.h"
#include "common/PoolTag.h"
#include "interfaces/UnitTypes.h"
#if KORVEL_BUILD_HAS_7J_AND_352T_CHIPS
#include "chips/7j14/Hal7J14.h"
#include "chips/7j17/Hal7J17.h"
#include "chips/7j17/USBStream7J17Render.h"
#endif

namespace {

using K = UsbHalKind;
using Steps = ChipProbeSteps;
// The answers column of kChipHals takes one of these two values; most rows use kReduced. kFull is
// used only by 7J17, the three 093V1 kinds, the 2R58 kind whose probe steps omit the chip step
// (Uac2InfoParse), and 5W72.
constexpr ChipAnswers kFull = ChipAnswers::Full;
constexpr ChipAnswers kReduced = ChipAnswers::Reduced;
constexpr ChipUacVersion kUac1 = ChipUacVersion::Uac1;
// kUac2 appears only on the 2R58 rows. Those are also the only rows that build their streams
// through NewStream20, and all but Hal2R58V2 use a Uac2 probe step.
constexpr ChipUacVersion kUac2 = ChipUacVersion::Uac2;

// ROWS expands to two arguments, the array and its element count, so it fills two adjacent columns
// (rows pointer, row count). For example, ROWS(k4M62Updates) gives k4M62Updates, 2. It needs a
// real array in scope; given a pointer, sizeof would measure the pointer and the count would be
// wrong. Rows without a table spell the pair out as nullptr, 0.
#define ROWS(table) table, ULONG(sizeof(table) / sizeof(table[0]))

// ---------------------------------------------------------------------------------------------
// Stream classes per family.

template <class Stream>
CUSBStream* NewStream10(UCHAR InterfaceNumber, ULONG, ULONG Tag) {
  // UAC1 stream factory: the clock-unit argument is taken but ignored, because the UAC1 stream
  // constructors accept only a null first argument and the interface number. The object is
  // allocated from non-paged, no-execute pool under the caller's Tag.
  return new (NonPagedPoolNx, Tag) Stream(nullptr, InterfaceNumber);
}
template <class Stream>
CUSBStream* NewStream20(UCHAR InterfaceNumber, ULONG ClockUnitId, ULONG Tag) {
  // UAC2 stream factory: the same allocation as NewStream10, but ClockUnitId is forwarded as a
  // third constructor argument. This is the only difference between the two factories.
  return new (NonPagedPoolNx, Tag) Stream(nullptr, InterfaceNumber, ClockUnitId);
}

// render, capture
#if KORVEL_BUILD_HAS_7J_AND_352T_CHIPS
const ChipStreamClasses k7J17Streams = {NewStream10<CUSBStream7J17Render>, NewStream10<CUSBStream10Capture>};
// The 7J14 pair uses only the generic UAC1 render and capture classes. Hal7J29 also points at this
// pair, and Hal7J29 builds a CHal7J14 HAL as well.
const ChipStreamClasses k7J14Streams = {NewStream10<CUSBStream10Render>, NewStream10<CUSBStream10Capture>};
#endif
// Each pair lists the render factory first and the capture factory second. A family without its
// own capture class falls back to CUSBStream10Capture. The Hal352T row reuses this pair, k352QInfo
// and CHal352Q, so it differs from Hal352Q only in kind and tag.
const ChipStreamClasses k352QStreams = {NewStream10<CUSB352QRender>, NewStream10<CUSBStream10Capture>};
// Shared by the 4M62 row and all three 093V1 rows, so those HALs drive the 4M62 render class.
const ChipStreamClasses k4M62Streams = {NewStream10<CUSB4M62Render>, NewStream10<CUSBStream10Capture>};
const ChipStreamClasses k4M31Streams = {NewStream10<CUSB4M31Render>, NewStream10<CUSB4M31Capture>};
const ChipStreamClasses k5H81Streams = {NewStream10<CUSB5H81Render>, NewStream10<CUSBStream10Capture>};
const ChipStreamClasses k5H83Streams = {NewStream10<CUSB5H83Render>, NewStream10<CUSB5H83Capture>};
const ChipStreamClasses k094V1Streams = {NewStream10<CUSB094V1Render>, NewStream10<CUSB094V1Capture>};
// This pair uses the 094V1 render class with the generic capture class. Only the HalBrannoch094V1
// row uses it; every other 094V1 row uses k094V1Streams.
const ChipStreamClasses kBrannochStreams = {NewStream10<CUSB094V1Render>, NewStream10<CUSBStream10Capture>};
const ChipStreamClasses k5H84Streams = {NewStream10<CUSB5H84Render>, NewStream10<CUSB5H84Capture>};
// Only Hal5W72 uses this pair: generic render with the 5H84 capture class.
const ChipStreamClasses k5W72Streams = {NewStream10<CUSBStream10Render>, NewStream10<CUSB5H84Capture>};
// The 2R58 variants differ only in their render class. Both use NewStream20, so the clock unit
// reaches the stream constructor.
const ChipStreamClasses k2R58V1Streams = {NewStream20<CJQ2R58V1Render>, NewStream20<CUSBStream20Capture>};
const ChipStreamClasses k2R58V2Streams = {NewStream20<CJQ2R58V2Render>, NewStream20<CUSBStream20Capture>};

// ---------------------------------------------------------------------------------------------
// Device information the probes fill.

constexpr ChipRegisterUpdate k4M62Updates[] = {
    // register, bit, value
    {0xC4, 7, 1},
    {0xC0, 7, 0},
};

// vendor, first product, last product, FeatureMask, Flags, register updates
const ChipDeviceInfoRow k4M62Devices[] = {
    {0x17EF, 0x6073, 0x6073, 0x3E0084, 0x41, nullptr, 0},      {0x264A, 0x5003, 0x5003, 0x3E0084, 0, nullptr, 0},
    {0x2B0D, 0x0080, 0x0084, 0x3E0084, 0x40, nullptr, 0},      {0x2B0D, 0x0087, 0x008F, 0x3E0084, 0x40, nullptr, 0},
    {0x2B0D, 0x0086, 0x0086, 0x3E1080, 0, nullptr, 0},         {0x0D8C, 0x0161, 0x0161, 0x3E0084, 0x40, nullptr, 0},
    {0x0D8C, 0x0166, 0x0166, 0x3E0084, 0x40, nullptr, 0},      {0x2D99, 0x0024, 0x0024, 0x3E0084, 0x40, nullptr, 0},
    {0x12CF, 0x0801, 0x0801, 0x3E0084, 0x40, nullptr, 0},      {0x0D62, 0x2192, 0x2192, 0x3E0284, 0, nullptr, 0},
    {0x0D8C, 0x032A, 0x032A, 0x3E1084, 0, ROWS(k4M62Updates)},
};

// Each row matches exactly one product, because first and last are equal, and all ten give
// FeatureMask 0x28000 with no register updates. The info's default mask, 0x28200, carries one more
// bit (0x200) than any listed row.
const ChipDeviceInfoRow k352QDevices[] = {
    {0x3224, 0x00A0, 0x00A0, 0x28000, 0, nullptr, 0}, {0x3224, 0x00B0, 0x00B0, 0x28000, 0, nullptr, 0},
    {0x3224, 0x00C0, 0x00C0, 0x28000, 0, nullptr, 0}, {0x3224, 0x00D0, 0x00D0, 0x28000, 0, nullptr, 0},
    {0x3224, 0x01A0, 0x01A0, 0x28000, 0, nullptr, 0}, {0x3224, 0x01B0, 0x01B0, 0x28000, 0, nullptr, 0},
    {0x3224, 0x01C0, 0x01C0, 0x28000, 0, nullptr, 0}, {0x3224, 0x01D0, 0x01D0, 0x28000, 0, nullptr, 0},
    {0x3224, 0x01E0, 0x01E0, 0x28000, 0, nullptr, 0}, {0x3224, 0x01F0, 0x01F0, 0x28000, 0, nullptr, 0},
};

#if KORVEL_BUILD_HAS_7J_AND_352T_CHIPS
// A single-product list: only 0x1B1C:0x0A06 has its own row.
const ChipDeviceInfoRow k7J29Devices[] = {
    {0x1B1C, 0x0A06, 0x0A06, 0x24, 0, nullptr, 0},
};

// device rows, default FeatureMask, default Flags, ORed mask, sets Flags, sets FeatureValue, FeatureValue
const ChipDeviceInfo k7J14Info = {nullptr, 0, 0x3FE02F, 0, 0, FALSE, TRUE, 12};
// Unlike k7J14Info just above, which has no device rows and is the only info here that sets a
// FeatureValue (12), k7J29Info lists rows with default mask 0xF and sets neither Flags nor
// FeatureValue.
const ChipDeviceInfo k7J29Info = {ROWS(k7J29Devices), 0xF, 0, 0, FALSE, FALSE, 0};
#endif
// device rows, default FeatureMask, default Flags, ORed mask, sets Flags, sets FeatureValue, FeatureValue
const ChipDeviceInfo k352QInfo = {ROWS(k352QDevices), 0x28200, 0, 0, TRUE, FALSE, 0};
// k4M62Devices mixes single products with inclusive ranges. For vendor 0x2B0D, 0x0080–0x0084 and
// 0x0087–0x008F get mask 0x3E0084 and Flags 0x40, 0x0086 gets 0x3E1080 and Flags 0, and 0x0085 is
// in no row. Only the 0x0D8C:0x032A row carries register updates. This info is the only one with a
// nonzero ORed mask (0x20).
const ChipDeviceInfo k4M62Info = {ROWS(k4M62Devices), 0x3E1084, 0, 0x20, TRUE, FALSE, 0};
// No device rows, only defaults. Shared by the HalAb093V1 and HalJVR093V1WQK rows.
const ChipDeviceInfo kAb093V1Info = {nullptr, 0, 0x3E02A4, 0, 0, TRUE, FALSE, 0};
// Differs from kAb093V1Info only in its default mask: 0x3A02A4 lacks the 0x40000 bit that 0x3E02A4
// has.
const ChipDeviceInfo kCalvane093V1Info = {nullptr, 0, 0x3A02A4, 0, 0, TRUE, FALSE, 0};
// Shared by all four 2R58 V1 rows, including HalQTV2R58V1J48E, whose probe steps (Uac2InfoParse)
// end without the chip step.
const ChipDeviceInfo k2R58V1Info = {nullptr, 0, 0x43E0004, 0, 0, TRUE, FALSE, 0};

// ---------------------------------------------------------------------------------------------
// Per-terminal device information.

constexpr ULONG kRender = kEngineDirectionRender;
constexpr ULONG kCapture = kEngineDirectionCapture;
// kAny in the terminal column and kAnyMode in the mode column make a row apply whatever the
// terminal type or mode byte. Every table except k5H81Terminals uses kAny for terminals.
constexpr ULONG kAny = kChipAnyTerminal;
constexpr ULONG kAnyMode = kChipAnyMode;
// Goes in the render channel count column when a row sets no count. Every capture row below uses
// it.
constexpr ULONG kKeep = kChipChannelsUnchanged;

// direction, terminal type index, mode byte, FeatureMask, render channel count
const ChipTerminalAnswer k4M31Terminals[] = {
    {kCapture, kAny, kAnyMode, 0x20000, kKeep},
    {kRender, kAny, kAnyMode, 0x3C0024, kKeep},
};
// Identical to k4M31Terminals except for the capture mask, 0x3E000 instead of 0x20000.
const ChipTerminalAnswer k4M31CTerminals[] = {
    {kCapture, kAny, kAnyMode, 0x3E000, kKeep},
    {kRender, kAny, kAnyMode, 0x3C0024, kKeep},
};
// Used by every 094V1 row, including Hal094V1A and the HalBrannoch094V1 row with its different
// streams.
const ChipTerminalAnswer k094V1Terminals[] = {
    {kCapture, kAny, kAnyMode, 0x20200, kKeep},
    {kRender, kAny, kAnyMode, 0x3C00A4, kKeep},
};
// The render row sets 8 channels, while capture keeps its count.
const ChipTerminalAnswer k5H84Terminals[] = {
    {kCapture, kAny, kAnyMode, 0x4020000, kKeep},
    {kRender, kAny, kAnyMode, 0x3C0024, 8},
};
// This is the only table that keys on terminal type. Capture matches only a microphone, and render
// gives a speaker 0x3C0024 but a headphone 0x4000000.
const ChipTerminalAnswer k5H81Terminals[] = {
    {kCapture, kTerminalMicrophone, kAnyMode, 0x4020000, kKeep},
    {kRender, kTerminalSpeaker, kAnyMode, 0x3C0024, kKeep},
    {kRender, kTerminalHeadphone, kAnyMode, 0x4000000, kKeep},
};
// Render is keyed on the mode byte: mode 1 gets mask 0x4000000 and 2 channels, mode 4 gets
// 0x3C0024 and 8 channels. The 5H83 rows that use these tables set the keeps-the-mode-byte column
// to TRUE.
const ChipTerminalAnswer k5H83Terminals[] = {
    {kCapture, kAny, 1, 0x4020000, kKeep},
    {kRender, kAny, 1, 0x4000000, 2},
    {kRender, kAny, 4, 0x3C0024, 8},
};
// Lists only mode 1, and its render row takes the mask and 8 channels that k5H83Terminals gives to
// mode 4. Shared by the 5H83B, 5H83E and 5H83F rows.
const ChipTerminalAnswer k5H83BTerminals[] = {
    {kCapture, kAny, 1, 0x4020000, kKeep},
    {kRender, kAny, 1, 0x3C0024, 8},
};
// Matches any mode. The render mask 0x3C0004 is 0x3C0024 without the 0x20 bit.
const ChipTerminalAnswer k5H83CTerminals[] = {
    {kCapture, kAny, kAnyMode, 0x4020000, kKeep},
    {kRender, kAny, kAnyMode, 0x3C0004, 8},
};
// The mode-1 render row sets FeatureMask 0 with 8 channels.
const ChipTerminalAnswer k5H83DTerminals[] = {
    {kCapture, kAny, 1, 0x4020000, kKeep},
    {kRender, kAny, 1, 0, 8},
};

// ANSWERS, unlike ROWS, yields one braced {pointer, count} aggregate that initialises a whole
// ChipTerminalAnswers. Like ROWS, it needs a real array.
#define ANSWERS(table) \
  { table, ULONG(sizeof(table) / sizeof(table[0])) }
// Each answers object wraps one terminal table. The rows of kChipHals point at these objects, not
// at the tables themselves.
const ChipTerminalAnswers k4M31Answers = ANSWERS(k4M31Terminals);
const ChipTerminalAnswers k4M31CAnswers = ANSWERS(k4M31CTerminals);
const ChipTerminalAnswers k094V1Answers = ANSWERS(k094V1Terminals);
const ChipTerminalAnswers k5H84Answers = ANSWERS(k5H84Terminals);
const ChipTerminalAnswers k5H81Answers = ANSWERS(k5H81Terminals);
const ChipTerminalAnswers k5H83Answers = ANSWERS(k5H83Terminals);
const ChipTerminalAnswers k5H83BAnswers = ANSWERS(k5H83BTerminals);
const ChipTerminalAnswers k5H83CAnswers = ANSWERS(k5H83CTerminals);
const ChipTerminalAnswers k5H83DAnswers = ANSWERS(k5H83DTerminals);

// ---------------------------------------------------------------------------------------------
// The family.

// kind, tag, class version, answers, probe steps, device information, terminal answers,
// stores the feature switch, keeps the mode byte, render channels at construction, stream
// classes, the family HAL with its own parsers
const ChipHalRow kChipHals[] = {
#if KORVEL_BUILD_HAS_7J_AND_352T_CHIPS
    {K::Hal7J17, kTagChip7J17, kUac1, kFull, Steps::ParseChip, nullptr, nullptr, FALSE, FALSE, 0, &k7J17Streams,
     CreateChipHalOf<CHal7J17>},
    {K::Hal7J14, kTagChip7J14, kUac1, kReduced, Steps::InfoParseChip, &k7J14Info, nullptr, FALSE, FALSE, 0,
     &k7J14Streams, CreateChipHalOf<CHal7J14>},
    {K::Hal7J29, kTagChip7J29, kUac1, kReduced, Steps::InfoParseChip, &k7J29Info, nullptr, FALSE, FALSE, 0,
     &k7J14Streams, CreateChipHalOf<CHal7J14>},
    {K::Hal352T, kTagChip352T, kUac1, kReduced, Steps::InfoParseChip, &k352QInfo, nullptr, FALSE, FALSE, 0,
     &k352QStreams, CreateChipHalOf<CHal352Q>},
#endif
    {K::Hal352Q, kTagChip352Q, kUac1, kReduced, Steps::InfoParseChip, &k352QInfo, nullptr, FALSE, FALSE, 0,
     &k352QStreams, CreateChipHalOf<CHal352Q>},
    {K::Hal4M62, kTagChip4M62, kUac1, kReduced, Steps::InfoParseChip, &k4M62Info, nullptr, FALSE, FALSE, 0,
     &k4M62Streams, CreateChipHalOf<CHal4M62>},
    {K::HalAb093V1, kTagChip093V1, kUac1, kFull, Steps::InfoParseChip, &kAb093V1Info, nullptr, FALSE, FALSE, 0,
     &k4M62Streams, CreateChipHalOf<CHalAb093V1>},
    {K::HalJVR093V1WQK, kTagChip093V1, kUac1, kFull, Steps::InfoParseChip, &kAb093V1Info, nullptr, FALSE, FALSE, 0,
     &k4M62Streams, CreateChipHalOf<CHalAb093V1>},
    {K::HalCalvane093V1, kTagChip093V1, kUac1, kFull, Steps::InfoParseChip, &kCalvane093V1Info, nullptr, FALSE, FALSE,
     0, &k4M62Streams, CreateChipHalOf<CHalAb093V1>},
    {K::Hal4M31, kTagChip4M31, kUac1, kReduced, Steps::ParseChip, nullptr, &k4M31Answers, FALSE, FALSE, 0,
     &k4M31Streams, CreateChipHalOf<CHal4M31>},
    {K::Hal4M31B, kTagChip4M31, kUac1, kReduced, Steps::ParseChip, nullptr, &k4M31Answers, FALSE, FALSE, 0,
     &k4M31Streams, CreateChipHalOf<CHal4M31>},
    {K::Hal4M31C, kTagChip4M31, kUac1, kReduced, Steps::ParseChip, nullptr, &k4M31CAnswers, FALSE, FALSE, 0,
     &k4M31Streams, CreateChipHalOf<CHal4M31>},
    {K::Hal5H81, kTagChip5H81, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H81Answers, FALSE, FALSE, 2,
     &k5H81Streams, CreateChipHalOf<CHal5H81>},
    {K::Hal5H83, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83Answers, FALSE, TRUE, 2, &k5H83Streams,
     CreateChipHalOf<CHal5H83>},
    {K::Hal5H83B, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83BAnswers, FALSE, TRUE, 2,
     &k5H83Streams, CreateChipHalOf<CHal5H83>},
    {K::Hal5H83E, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83BAnswers, FALSE, TRUE, 2,
     &k5H83Streams, CreateChipHalOf<CHal5H83>},
    {K::Hal5H83F, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83BAnswers, FALSE, TRUE, 2,
     &k5H83Streams, CreateChipHalOf<CHal5H83>},
    {K::Hal5H83C, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83CAnswers, FALSE, TRUE, 2,
     &k5H83Streams, CreateChipHalOf<CHal5H83>},
    {K::Hal5H83D, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83DAnswers, FALSE, TRUE, 2,
     &k5H83Streams, CreateChipHalOf<CHal5H83>},
    {K::Hal094V1, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, TRUE, FALSE, 2,
     &k094V1Streams, CreateChipHalOf<CHal094V1>},
    {K::HalBrannoch094V1, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, TRUE, FALSE, 2,
     &kBrannochStreams, CreateChipHalOf<CHal094V1>},
    {K::Hal094V1B, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, FALSE, FALSE, 2,
     &k094V1Streams, CreateChipHalOf<CHal094V1>},
    {K::Hal094V1C, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, TRUE, FALSE, 2,
     &k094V1Streams, CreateChipHalOf<CHal094V1>},
    {K::Hal094V1D, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, TRUE, FALSE, 2,
     &k094V1Streams, CreateChipHalOf<CHal094V1>},
    {K::HalDuvik094V1, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, TRUE, FALSE, 2,
     &k094V1Streams, CreateChipHalOf<CHal094V1>},
    {K::Hal5H84, kTagChip5H84, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H84Answers, FALSE, FALSE, 2,
     &k5H84Streams, CreateChipHalOf<CHal5H84>},
    {K::Hal2R58V1, kTagChip2R58, kUac2, kReduced, Steps::Uac2InfoParseChip, &k2R58V1Info, nullptr, FALSE, FALSE, 0,
     &k2R58V1Streams, CreateChipHalOf<CHal2R58>},
    {K::HalKZL2R58V1WQK, kTagChip2R58, kUac2, kReduced, Steps::Uac2InfoParseChip, &k2R58V1Info, nullptr, FALSE, FALSE,
     0, &k2R58V1Streams, CreateChipHalOf<CHal2R58>},
    {K::HalQTV2R58V1J48QUORA, kTagChip2R58, kUac2, kReduced, Steps::Uac2InfoParseChip, &k2R58V1Info, nullptr, FALSE,
     FALSE, 0, &k2R58V1Streams, CreateChipHalOf<CHal2R58>},
    {K::HalQTV2R58V1J48E, kTagChip2R58, kUac2, kFull, Steps::Uac2InfoParse, &k2R58V1Info, nullptr, FALSE, FALSE, 0,
     &k2R58V1Streams, CreateChipHalOf<CHal2R58>},
    {K::Hal2R58V2, kTagChip2R58, kUac2, kReduced, Steps::BaseProbe, nullptr, nullptr, FALSE, FALSE, 0, &k2R58V2Streams,
     CreateChipHalOf<CHal2R58>},
    // The second build's own classes; their family HALs are that build's (ChipBuildFamilyHal).
    {K::Hal094V1A, kTagChip094V1, kUac1, kReduced, Steps::ParseOnly, nullptr, &k094V1Answers, TRUE, FALSE, 2,
     &k094V1Streams, CreateChipHalOf<CHal094V1>},
    {K::Hal5W72, kTagChip5W72, kUac1, kFull, Steps::BaseProbe, nullptr, nullptr, FALSE, FALSE, 2, &k5W72Streams,
     nullptr},
    // The second build's names for the plain 5H83 and a 4M31 variant: nothing sets them apart
    // from the first build's CHal5H83 and CHal4M31 rows.
    {K::Hal5H83A, kTagChip5H83, kUac1, kReduced, Steps::ParseChip, nullptr, &k5H83Answers, FALSE, TRUE, 2,
     &k5H83Streams, CreateChipHalOf<CHal5H83>},
    {K::Hal4M31A, kTagChip4M31, kUac1, kReduced, Steps::ParseChip, nullptr, &k4M31Answers, FALSE, FALSE, 0,
     &k4M31Streams, CreateChipHalOf<CHal4M31>},
};

}  // namespace

// Linear scan of kChipHals. No kind appears twice in the table, so row order does not change the
// result. Rows under KORVEL_BUILD_HAS_7J_AND_352T_CHIPS exist only when that flag is set, and
// otherwise their kinds are not found.
const ChipHalRow* FindChipHalRow(UsbHalKind Kind) {
  for (const ChipHalRow& row : kChipHals) {
    if (row.Kind == Kind) {
      return &row;
    }
  }
  // The call also returns null for kinds with no chip row, such as HalUAC10 and HalUAC20;
  // CreateChosenUsbHal then returns STATUS_NOT_SUPPORTED unless the class row has its own Create.
  return nullptr;
}
