// The 7J14 and 7J29 chips' descriptor units. Their feature units are the class unit without
// vendor controls, with on/off controls on the master channel only and a level that each unit
// id maps in its own way (Chip7J14Levels.h); a unit without mute is refused. Their terminals
// build only their topology node: no jack request, no terminal-type list, no stored type. The
// two chips' units differ only in the data they are constructed with. PASSIVE_LEVEL; no lock.
#pragma once

#include "chips/7j14/Chip7J14Levels.h"
#include "uac1/USB10FeatureUnit.h"
#include "uac1/USB10OutputTerminalUnit.h"
#include "uac1/USB10Units.h"

class CUSB7J14FeatureUnit final : public CUSB10FeatureUnit {
 public:
  // Variant: the sub-units' tag; Levels: the unit id's level mapping.
  CUSB7J14FeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Uac1FeatureVariant& Variant,
                      const Chip7J14LevelMapping& Levels);

  const Chip7J14LevelMapping& Levels() const { return m_Levels; }

  NTSTATUS InitFeatureUnit() override;
  // Master channel only, whatever the descriptor gives the logical channels.
  NTSTATUS GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) override;
  NTSTATUS SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) override;
  NTSTATUS GetNumOfSupportOnOffChannel(ULONG Control, ULONG* Count) override;
  NTSTATUS GetNumOfSupportVolumeChannel(ULONG Control, ULONG* Count) override;
  // A channel's own entry must have the control: no fallback to the next, no surround swap.
  NTSTATUS GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) override;
  // The device must answer all three range requests; a level reports the mapping's range (or the
  // device's, where the mapping says so), a tone control what the device answered.
  NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

 protected:
  void ReadVendorBlock() override {}

 private:
  BOOLEAN EntryHas(ULONG Control, ULONG Entry) const;
  NTSTATUS WireChannel(ULONG Control, ULONG Channel, ULONG* Wire);

  const Chip7J14LevelMapping& m_Levels;
};

// Every input terminal: its node with the HAL's capture information, no jacks.
class CUSB7J14InputTerminal final : public CUSB10InputTerminalUnit {
 public:
  // Requests: only their tag is used, for the node.
  CUSB7J14InputTerminal(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests);

 protected:
  NTSTATUS InitJacks(CAudioHal*, ULONG) override { return STATUS_SUCCESS; }
};

// Every output terminal: one node with the HAL's render information for its descriptor type,
// which is all its type list holds; no jacks.
class CUSB7J14OutputTerminal final : public CUSB10OutputTerminalUnit {
 public:
  CUSB7J14OutputTerminal(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests);

  NTSTATUS GetTerminalTypeCount(ULONG* Count) override;
  NTSTATUS GetTerminalTypeValueArray(ULONG* Indexes) override;
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override;

 protected:
  NTSTATUS InitOutputTerminal(CAudioHal* Hal) override;

 private:
  ULONG m_NodeTag;
};

// The 7J29's classes are the 7J14's with the 7J29's data.
using CUSB7J29FeatureUnit = CUSB7J14FeatureUnit;
using CUSB7J29InputTerminal = CUSB7J14InputTerminal;
using CUSB7J29OutputTerminal = CUSB7J14OutputTerminal;
