// The chip HAL family as data: per class its tag, the interfaces it answers, the shape of its
// probe and the device information it fills, its per-terminal answers, its feature switch, its
// render channel count and the stream classes its parsers create. Classes of one chip differ
// only in these rows; adding a chip HAL is adding a row.
#pragma once

#include <portcls.h>

#include "hal/UsbHalKind.h"

class CUSBStream;

enum class ChipUacVersion : UCHAR { Uac1, Uac2 };

// full: the base HAL's interfaces, UsbHalInterface among them; reduced: AudioHalInterface
// and the power interface only.
enum class ChipAnswers : UCHAR { Full, Reduced };

enum class ChipProbeSteps : UCHAR {
  BaseProbe,          // the generic HAL's own probe
  InfoParseChip,      // device information, parsing, InitChipRegisters
  ParseChip,          // parsing, InitChipRegisters
  ParseOnly,          // parsing
  Uac2InfoParseChip,  // device information, the UAC2 parsing, then the chip step (a trace)
  Uac2InfoParse,      // device information, the UAC2 parsing
};

// One bit of a vendor register the probe sets or clears before parsing (result ignored).
struct ChipRegisterUpdate {
  USHORT Register;
  UCHAR Bit;
  UCHAR Value;
};

// vendor, product range -> FeatureMask and Flags the probe fills, and register updates
struct ChipDeviceInfoRow {
  USHORT VendorId;
  USHORT ProductFirst;
  USHORT ProductLast;
  ULONG FeatureMask;
  ULONG Flags;
  const ChipRegisterUpdate* Updates;
  ULONG UpdateCount;
};

// What the probe fills: the first matching device row, else the default; MaskOr is ORed into
// every result. SetsFlags FALSE leaves Flags, SetsValue FALSE leaves FeatureValue as the base
// left them.
struct ChipDeviceInfo {
  const ChipDeviceInfoRow* Rows;
  ULONG Count;
  ULONG DefaultMask;
  ULONG DefaultFlags;
  ULONG MaskOr;
  BOOLEAN SetsFlags;
  BOOLEAN SetsValue;
  ULONG FeatureValue;
};

constexpr ULONG kChipAnyTerminal = 0xFFFFFFFF;
constexpr ULONG kChipAnyMode = 0xFFFFFFFF;
constexpr ULONG kChipChannelsUnchanged = 0;

// direction, terminal type index, mode byte -> FeatureMask and the render channel count it
// sets. A query no row matches fails with a zero record.
struct ChipTerminalAnswer {
  ULONG Direction;
  ULONG TerminalTypeIndex;
  ULONG Mode;
  ULONG FeatureMask;
  ULONG RenderChannelCount;
};

struct ChipTerminalAnswers {
  const ChipTerminalAnswer* Rows;
  ULONG Count;
};

// The stream classes the family's parsers create: the one place a chip render or capture
// stream class is swapped in.
typedef CUSBStream* (*PFN_NEW_CHIP_STREAM)(UCHAR InterfaceNumber, ULONG ClockUnitId, ULONG Tag);
struct ChipStreamClasses {
  PFN_NEW_CHIP_STREAM NewRender;
  PFN_NEW_CHIP_STREAM NewCapture;
};

struct ChipHalRow;
// Creates the HAL of a family with its own parsers; null in a row: the class version's HAL.
typedef NTSTATUS (*PFN_CREATE_CHIP_HAL)(const ChipHalRow& Row, PUNKNOWN* Unknown, PUNKNOWN OuterUnknown,
                                        USHORT VendorId, USHORT ProductId, UCHAR Mode);

struct ChipHalRow {
  UsbHalKind Kind;
  ULONG Tag;
  ChipUacVersion Uac;
  ChipAnswers Answers;
  ChipProbeSteps Steps;
  const ChipDeviceInfo* Info;            // null: the device information stays as the base left it
  const ChipTerminalAnswers* Terminals;  // null: the base's per-terminal device information
  BOOLEAN FeatureSwitch;                 // stores the switch instead of refusing it
  BOOLEAN TakesModeByte;                 // the create function's mode byte is kept
  ULONG RenderChannelCount;              // at construction
  const ChipStreamClasses* Streams;
  PFN_CREATE_CHIP_HAL CreateFamilyHal;
};

// The row of a chip HAL class, or null for the generic HALs. The rows live with the factory
// (factory/ChipHal_tables.cpp): they name every family's classes.
const ChipHalRow* FindChipHalRow(UsbHalKind Kind);

// The family HAL a build makes for Kind in place of its row's, or null for the row's own: a
// build whose classes of a family differ keeps them in its own folder. Each build defines it.
PFN_CREATE_CHIP_HAL ChipBuildFamilyHal(UsbHalKind Kind);
