// Unit type codes of the topology units and the driver's terminal type index.
#pragma once

#include <ntdef.h>

// The values are not contiguous: 14 to 17, 19 and 21 have no name here.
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
  kUnitSwitch18 = 18,
  kUnitValueArray = 20,
  kUnitSwitch22 = 22,
  kUnitSwitch23 = 23,
  kUnitSwitch24 = 24,
  kUnitDevSpecific = 25,
};

// The indices that the terminal and output-pin-type units store; kTerminalStereoMix is the one
// CStereoMixUnit fixes.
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

// Types whose first source is rewired when a descriptor unit chains its topology units.
inline bool IsChainedUnitType(ULONG type) {
  // The cases are raw numbers, and 15, 19 and 26 have no name in UnitTypeCode. Among the named
  // codes, input terminal, selector, stereo mix and clock source return false, as does any value
  // not listed.
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 13:
    case 15:
    case 18:
    case 19:
    case 20:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
      return true;
    default:
      return false;
  }
}
