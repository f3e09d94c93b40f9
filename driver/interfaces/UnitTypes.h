// Unit type codes of the topology units and the driver's terminal type index.
#pragma once

#include <ntdef.h>

enum UnitTypeCode : ULONG {
  kUnitInputTerminal = 0,
  kUnitOutputTerminal = 1,
  kUnitMute = 2,
  kUnitVolume = 3,
  kUnitSelector = 4,
  kUnitStereoMix = 5,
  kUnitAgc = 6,
  kUnitLoudness = 7,
  kUnitVolumeKind = 8,
  kUnitBass = 9,
  kUnitMid = 10,
  kUnitTreble = 11,
  kUnitClockSource = 12,
  kUnitOutputPinType = 13,
  kUnitControl15 = 15,
  kUnitType16 = 16,
  kUnitOutputSelector = 17,
  kUnitSwitch18 = 18,
  kUnitControl19 = 19,
  kUnitValueArray = 20,
  kUnitSwitch22 = 22,
  kUnitSwitch23 = 23,
  kUnitSwitch24 = 24,
  kUnitDevSpecific = 25,
  kUnitControl26 = 26,
};

// Direction of a stream engine and of the terminals, jacks and formats on its path.
constexpr ULONG kEngineDirectionRender = 0;
constexpr ULONG kEngineDirectionCapture = 1;
constexpr ULONG kHalDirectionCount = 2;

enum TerminalTypeIndex : ULONG {
  kTerminalStream = 0,
  kTerminalSpeaker = 1,
  kTerminalHeadphone = 2,
  kTerminalSpdif = 3,
  kTerminalHdmi = 4,
  kTerminalDisplayPort = 5,
  kTerminalLine = 6,
  kTerminalMicrophone = 7,
  kTerminalAux = 8,
  kTerminalCd = 9,
  kTerminalVideo = 10,
  kTerminalFrontMicrophone = 11,
  kTerminalTelephone = 12,
  kTerminalHandSet = 13,
  kTerminalHeadSet = 14,
  kTerminalSpeakerphone = 15,
  kTerminalStereoMix = 16,
  kTerminalFrontHeadphone = 17,
  kTerminalEchoSuppressingSpeakerphone = 18,
  kTerminalCommunicationSpeaker = 19,
};
constexpr ULONG kTerminalTypeIndexCount = 20;  // terminal type index 0 .. 19

// Types whose first source is rewired when a descriptor unit chains its topology units.
inline bool IsChainedUnitType(ULONG type) {
  switch (type) {
    case kUnitOutputTerminal:
    case kUnitMute:
    case kUnitVolume:
    case kUnitAgc:
    case kUnitLoudness:
    case kUnitVolumeKind:
    case kUnitBass:
    case kUnitMid:
    case kUnitTreble:
    case kUnitOutputPinType:
    case kUnitControl15:
    case kUnitSwitch18:
    case kUnitControl19:
    case kUnitValueArray:
    case kUnitSwitch22:
    case kUnitSwitch23:
    case kUnitSwitch24:
    case kUnitDevSpecific:
    case kUnitControl26:
      return true;
    default:
      return false;
  }
}
