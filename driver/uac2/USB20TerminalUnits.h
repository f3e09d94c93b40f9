// CUSB20OutputTerminalUnit and CUSB20InputTerminalUnit: the UAC2 terminals. They are the UAC1
// terminal designs with class requests, a clock source link (TerminalClockInterface) and a
// status refresh driven by the interrupt's control selector. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "uac1/USB10OutputTerminalUnit.h"
#include "uac1/USB10Units.h"

// {E2FABFB5-CA88-4F28-AFF8-48505FDC234B}
inline constexpr GUID IID_TerminalClockInterface = {
    0xE2FABFB5, 0xCA88, 0x4F28, {0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23, 0x4B}};

struct TerminalClockInterface : public IUnknown {
  virtual NTSTATUS GetClockSourceId(ULONG* Id) = 0;
};

class CUSB20OutputTerminalUnit : public TerminalClockInterface, public CUSB10OutputTerminalUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSB20OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS GetClockSourceId(ULONG* Id) override;
  // Selector 8 (terminal type) re-reads the type; 2 (connector) and 8 refresh the nodes.
  NTSTATUS CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) override;

 protected:
  NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) override;
};

class CUSB20InputTerminalUnit : public TerminalClockInterface, public CUSB10InputTerminalUnit {
 public:
  DECLARE_STD_UNKNOWN();
  CUSB20InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS GetClockSourceId(ULONG* Id) override;
  // Only the connector control of the whole terminal (selector 2, channel 0).
  NTSTATUS CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) override;

 protected:
  NTSTATUS InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) override;
  ULONG ReportedTypeIndex() const override;
};
