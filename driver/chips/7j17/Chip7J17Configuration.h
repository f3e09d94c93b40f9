// The 7J17 chip's settings switches and the rewrite of its fixed configuration descriptor that
// leaves the terminals, units and channel layouts they disable out before anything parses it.
// PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

// One byte each, as the "Settings" value of the same name sets it.
struct Chip7J17Switches {
  UCHAR DisableMicInTerminal = 0;
  UCHAR DisableLineInTerminal = 0;
  UCHAR DisableSpdifInTerminal = 0;
  UCHAR DisableMicInAAUnit = 0;
  UCHAR DisableLineInAAUnit = 0;
  UCHAR DisableMicInRecUnit = 0;
  UCHAR DisableLineInRecUnit = 0;
  UCHAR DisableStereoMixRecUnit = 0;
  UCHAR SupportHPOut = 0;
  UCHAR SupportSpdifOut = 0;
  UCHAR Disable2ChOutSupported = 0;
  UCHAR Disable4ChOutSupported = 0;
  UCHAR Disable6ChOutSupported = 0;
  UCHAR Disable8ChOutSupported = 0;
};

// "Settings" value name, the switch it sets, its default; in the order the probe reads them.
struct Chip7J17SwitchSetting {
  PCWSTR Name;
  UCHAR Chip7J17Switches::*Switch;
  UCHAR Default;
};
extern const Chip7J17SwitchSetting kChip7J17SwitchSettings[14];

// The chip's descriptor layout: what the rewrite reads.
constexpr ULONG kChip7J17ConfigurationBytes = 509;

// Makes the switches consistent, then rewrites Configuration in place (Received: the bytes of it
// that are valid). STATUS_UNSUCCESSFUL, the descriptor unchanged, when fewer than the layout's
// bytes are there, when both 6- and 8-channel output are disabled or without a work buffer.
NTSTATUS Rewrite7J17Configuration(UCHAR* Configuration, ULONG Received, Chip7J17Switches* Switches);
