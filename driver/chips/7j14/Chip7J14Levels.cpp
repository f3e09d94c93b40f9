// Level mappings of the 7J14 and 7J29 feature units; non-paged, any IRQL.
#include "chips/7j14/Chip7J14Levels.h"

namespace {

constexpr LONG kMinusInfinity = LONG(0x80000000);
constexpr USHORT kDeviceSilence = 0x8000;
constexpr LONG kDb = 0x10000;
constexpr LONG kStep = 0x18000;  // 1.5 dB

LONG FloorDivide(LONGLONG Numerator, LONGLONG Denominator) {
  LONGLONG quotient = Numerator / Denominator;
  if ((Numerator % Denominator) != 0 && (Numerator < 0) != (Denominator < 0)) {
    --quotient;
  }
  return LONG(quotient);
}

// reported, device (1/256 dB): the device steps down 1 dB a row, the reported curve follows
// the chip's loudness from 0 dB to about -32.4 dB
struct LevelPair {
  SHORT Reported;
  SHORT Device;
};
constexpr LevelPair kLevelTable7J14[] = {
    {0, 0},         {-192, -256},   {-256, -512},    {-320, -768},   {-386, -1024},  {-455, -1280},  {-527, -1536},
    {-599, -1792},  {-676, -2048},  {-752, -2304},   {-835, -2560},  {-916, -2816},  {-1006, -3072}, {-1096, -3328},
    {-1193, -3584}, {-1290, -3840}, {-1395, -4096},  {-1503, -4352}, {-1618, -4608}, {-1736, -4864}, {-1866, -5120},
    {-1999, -5376}, {-2145, -5632}, {-2296, -5888},  {-2465, -6144}, {-2637, -6400}, {-2816, -6656}, {-3046, -6912},
    {-3277, -7168}, {-3533, -7424}, {-3840, -7680},  {-4198, -7936}, {-4582, -8192}, {-5120, -8448}, {-5767, -8704},
    {-6707, -8960}, {-8294, -9216}, {-32768, -9472},
};
constexpr ULONG kLevelRows = sizeof(kLevelTable7J14) / sizeof(kLevelTable7J14[0]);

// Between two device rows the level reads as the upper row's curve point; below the table it
// reads as it is.
LONG Unit09FromDevice(LONG Device) {
  for (ULONG k = 1; k < kLevelRows; ++k) {
    if (Device > kLevelTable7J14[k].Device) {
      return LONG(kLevelTable7J14[k - 1].Reported) * 256;
    }
  }
  return Device * 256;
}

LONG Unit09ToDevice(LONG Value) {
  const LONG reported = Value >> 8;
  for (ULONG k = 0; k + 1 < kLevelRows; ++k) {
    if (reported >= kLevelTable7J14[k].Reported) {
      return kLevelTable7J14[k].Device;
    }
  }
  return kLevelTable7J14[kLevelRows - 1].Device;
}

// Set sends trunc((value - 6 dB) / 1.5 dB) - 15 whole dB, so get reads a device dB back as the
// 1.5 dB step that sent it.
LONG Unit7J14_10FromDevice(LONG Device) {
  const LONG value = ((Device >> 8) + 15) * kStep + 6 * kDb;
  return value < kChip7J14Unit10.Minimum   ? kChip7J14Unit10.Minimum
         : value > kChip7J14Unit10.Maximum ? kChip7J14Unit10.Maximum
                                           : value;
}

LONG Unit7J14_10ToDevice(LONG Value) { return ((Value - 6 * kDb) / kStep - 15) * 256; }

LONG Unit7J14_13FromDevice(LONG Device) { return ((Device >> 8) + 4) * kStep; }

LONG Unit7J14_13ToDevice(LONG Value) { return ((Value + 36 * kDb) / kStep - 28) * 256; }

LONG Unit7J29_09FromDevice(LONG Device) { return ((Device + 16) / 192) * kDb; }

LONG Unit7J29_09ToDevice(LONG Value) { return -16 - 192 * FloorDivide(-LONGLONG(Value), kDb); }

LONG Unit7J29_10FromDevice(LONG Device) { return Device * 256; }

LONG Unit7J29_10ToDevice(LONG Value) { return Value >> 8; }

LONG Unit7J29_13FromDevice(LONG Device) { return ((Device - 3456) / 384) * kStep; }

LONG Unit7J29_13ToDevice(LONG Value) { return FloorDivide(LONGLONG(Value) + 0xD8000, kStep) * 384; }

}  // namespace

// name, from device, to device, maximum, minimum, resolution, device range
const Chip7J14LevelMapping kChip7J14Unit09 = {"CUSB7J14FeatureUnit09", Unit09FromDevice, Unit09ToDevice, 0,
                                              LONG(0xFFDF0000),        0x2000,           FALSE};
const Chip7J14LevelMapping kChip7J14Unit10 = {
    "CUSB7J14FeatureUnit10", Unit7J14_10FromDevice, Unit7J14_10ToDevice, 0x210000, LONG(0xFFFA0000), kStep, FALSE};
const Chip7J14LevelMapping kChip7J14Unit13 = {
    "CUSB7J14FeatureUnit13", Unit7J14_13FromDevice, Unit7J14_13ToDevice, 0x168000, LONG(0xFFDC0000), kStep, FALSE};
const Chip7J14LevelMapping kChip7J29Unit09 = {
    "CUSB7J29FeatureUnit09", Unit7J29_09FromDevice, Unit7J29_09ToDevice, 0, LONG(0xFFDB0000), kDb, FALSE};
// A fixed 0 to 22.5 dB would hold every level at or above 0 dB whatever the device takes: the
// device's own range is shown, and a level is sent as it is.
const Chip7J14LevelMapping kChip7J29Unit10 = {
    "CUSB7J29FeatureUnit10", Unit7J29_10FromDevice, Unit7J29_10ToDevice, 0x7FFF00, -0x7FFF00, 0x100, TRUE};
// The maximum is one 1/65536 dB above 9 dB, as the chip reports it.
const Chip7J14LevelMapping kChip7J29Unit13 = {
    "CUSB7J29FeatureUnit13", Unit7J29_13FromDevice, Unit7J29_13ToDevice, 0x00090001, LONG(0xFFF28000), kStep, FALSE};

LONG Chip7J14LevelFromWire(const Chip7J14LevelMapping& Mapping, USHORT Wire) {
  if (Wire == kDeviceSilence) {
    return kMinusInfinity;
  }
  return Mapping.FromDevice(SHORT(Wire));
}

USHORT Chip7J14LevelToWire(const Chip7J14LevelMapping& Mapping, LONG Value) {
  if (Value == kMinusInfinity) {
    return kDeviceSilence;
  }
  const LONG held = Value < Mapping.Minimum ? Mapping.Minimum : Value > Mapping.Maximum ? Mapping.Maximum : Value;
  return USHORT(SHORT(Mapping.ToDevice(held)));
}
