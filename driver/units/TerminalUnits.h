// Terminal base units: input terminal, COutputTerminalUnit and the stereo-mix unit that can
// turn itself into an input terminal. They hold the terminal types, the jack records and the
// device-information record. PASSIVE_LEVEL, no lock.
#pragma once

#include "units/BaseUnit.h"

constexpr ULONG kMaxTerminalTypes = 5;
constexpr ULONG kJackRecordBytes = sizeof(JackDescriptionRecord);

class CTerminalBaseUnit : public CBaseUnit, public TerminalInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CTerminalBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode);
  ~CTerminalBaseUnit() override;

  IMP_TerminalInterface;

 protected:
  // Steps shared by the terminal inits: types and jacks copied once the sources are set.
  NTSTATUS InitTerminal(const ULONG* sourceId, ULONG typeCount, const ULONG* types, ULONG jackCount,
                        const JackDescriptionRecord* jacks);
  bool HoldsTerminalType(ULONG index) const;
  void FreeTerminalData();
  // USB terminals: re-reads the owner's current type (when asked) and the jacks of one
  // terminal type position; a failed allocation leaves no jacks.
  NTSTATUS RefreshFromOwner(TerminalInterface* owner, ULONG typeSlot, bool refreshType);

  ULONG m_TerminalTypeCount = 0;
  ULONG* m_TerminalTypes = nullptr;
  ULONG m_CurrentTerminalType = 0;
  ULONG m_JackCount = 0;
  HalDeviceInfo m_TerminalInfo = {};
  JackDescriptionRecord* m_Jacks = nullptr;
};

class CInputTerminalUnit : public CTerminalBaseUnit {
 public:
  CInputTerminalUnit(PUNKNOWN outer, ULONG unitId) : CTerminalBaseUnit(outer, unitId, kUnitInputTerminal) {}
  NTSTATUS Init(ULONG typeCount, const ULONG* types, ULONG jackCount, const JackDescriptionRecord* jacks);
};

class COutputTerminalUnit : public CTerminalBaseUnit {
 public:
  COutputTerminalUnit(PUNKNOWN outer, ULONG unitId) : CTerminalBaseUnit(outer, unitId, kUnitOutputTerminal) {}
  NTSTATUS Init(ULONG sourceId, ULONG typeCount, const ULONG* types, ULONG jackCount,
                const JackDescriptionRecord* jacks);
};

// A mixer seen as a capture source; while switched to an input terminal it has type 0, no
// sources and answers TerminalInterface.
class CStereoMixUnit : public CTerminalBaseUnit, public TerminalModeInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CStereoMixUnit(PUNKNOWN outer, ULONG unitId) : CTerminalBaseUnit(outer, unitId, kUnitStereoMix) {}

  NTSTATUS InitSourceIds(ULONG count, const ULONG* ids) override;
  NTSTATUS SetAsInputTerminal(BOOLEAN on) override;

 private:
  BOOLEAN m_IsInputTerminal = FALSE;
  ULONG m_SavedSourceCount = 0;
};
