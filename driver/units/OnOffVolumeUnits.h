// Base units holding one value per channel: COnOffBaseUnit (booleans: mute, AGC, loudness,
// switches) and CVolumeBaseUnit (16.16 dB levels: volume, bass, mid, treble). In-memory only;
// the USB subclasses add the device and the registry. PASSIVE_LEVEL, no lock.
#pragma once

#include "units/BaseUnit.h"

// Channels shown for a terminal type: all of them on multichannel paths, at most two elsewhere.
ULONG VisibleChannelCount(ULONG channelCount, ULONG terminalTypeIndex);

class COnOffBaseUnit : public CBaseUnit, public OnOffInterface, public TypeChangeInterface {
 public:
  DECLARE_STD_UNKNOWN();
  COnOffBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode);
  ~COnOffBaseUnit() override;

  NTSTATUS GetOnOffValue(ULONG channel, UCHAR* value) override;
  NTSTATUS SetOnOffValue(ULONG channel, UCHAR value) override;
  NTSTATUS GetNumOfSupportOnOffChannel(ULONG* count) override;
  NTSTATUS Init(ULONG sourceId, ULONG channelCount) override;
  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;

 protected:
  NTSTATUS InitValues(ULONG sourceId, ULONG channelCount, ULONG tag);

  ULONG m_ChannelCount = 0;
  UCHAR* m_Values = nullptr;
  ULONG m_TerminalTypeIndex = 0;
};

class CVolumeBaseUnit : public CBaseUnit, public VolumeInterface, public TypeChangeInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CVolumeBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode);
  ~CVolumeBaseUnit() override;

  // The channel count itself is accepted: it addresses the extra slot of the array.
  NTSTATUS GetVolumeValue(ULONG channel, LONG* value) override;
  NTSTATUS SetVolumeValue(ULONG channel, LONG value) override;
  NTSTATUS GetVolumeRange(LONG* maximum, LONG* minimum, LONG* step) override;
  NTSTATUS GetNumOfSupportVolumeChannel(ULONG* count) override;
  NTSTATUS Init(ULONG sourceId, ULONG channelCount, LONG maximum, LONG minimum, LONG step) override;
  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;

 protected:
  ULONG m_ChannelCount = 0;
  LONG* m_Values = nullptr;
  LONG m_Maximum = 0;
  LONG m_Minimum = 0;
  LONG m_Step = 0;
  ULONG m_TerminalTypeIndex = 0;
};

// The concrete in-memory units only fix their type code.
template <ULONG kType>
class TOnOffUnit final : public COnOffBaseUnit {
 public:
  TOnOffUnit(PUNKNOWN outer, ULONG unitId) : COnOffBaseUnit(outer, unitId, kType) {}
};

template <ULONG kType>
class TVolumeUnit final : public CVolumeBaseUnit {
 public:
  TVolumeUnit(PUNKNOWN outer, ULONG unitId) : CVolumeBaseUnit(outer, unitId, kType) {}
};

using CMuteUnit = TOnOffUnit<kUnitMute>;
using CAgcUnit = TOnOffUnit<kUnitAgc>;
using CLoudnessUnit = TOnOffUnit<kUnitLoudness>;
using CVolumeUnit = TVolumeUnit<kUnitVolume>;
using CBassUnit = TVolumeUnit<kUnitBass>;
using CMidUnit = TVolumeUnit<kUnitMid>;
using CTrebleUnit = TVolumeUnit<kUnitTreble>;
