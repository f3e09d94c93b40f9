// CUSBUnit: base of the descriptor units (one per Audio Control descriptor). It keeps a copy of
// its class-specific descriptor, its owner (the HAL) and the topology units it created, newest
// first, and wires them into a chain. PASSIVE_LEVEL.
#pragma once

#include "units/BaseUnit.h"
#include "common/ObjectList.h"
#include "descriptors/UsbDescriptorWalker.h"

class CUSBUnit : public CBaseUnit, public UsbUnitInterface {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CUSBUnit(PUNKNOWN outer) : CBaseUnit(outer, 0, 0) {}
  ~CUSBUnit() override;

  // UnitInterface (CBaseUnit's) and its descriptor-unit extension.
  ULONG GetUnitId() override { return CBaseUnit::GetUnitId(); }
  ULONG GetUnitType() override { return CBaseUnit::GetUnitType(); }
  ULONG GetNumOfSourceId() override { return CBaseUnit::GetNumOfSourceId(); }
  NTSTATUS GetSourceId(ULONG* count, ULONG* ids) override { return CBaseUnit::GetSourceId(count, ids); }
  NTSTATUS RestoreValues() override { return CBaseUnit::RestoreValues(); }
  NTSTATUS Update() override { return CBaseUnit::Update(); }
  NTSTATUS Start() override { return CBaseUnit::Start(); }
  NTSTATUS Stop() override { return CBaseUnit::Stop(); }
  NTSTATUS InitSourceIds(ULONG count, const ULONG* ids) override { return CBaseUnit::InitSourceIds(count, ids); }
  NTSTATUS InitUsbUnit(const UCHAR* descriptor, PVOID owner) override;
  NTSTATUS CheckUpdateUnit(ULONG a, ULONG b, ULONG* unitId) override;

  NTSTATUS AddConnectedUnit(UnitInterface* unit);
  NTSTATUS GetSourceUnitId(ULONG* id);
  NTSTATUS GetSourceUnitCount(ULONG* count);
  NTSTATUS GetSourceUnit(ULONG index, UnitInterface** unit);
  NTSTATUS SetSourceUnitValue(ULONG count, const ULONG* ids);
  NTSTATUS ChainConnectedUnits();

  const UCHAR* GetDescriptor() const { return m_Descriptor; }
  // The kept descriptor, which its class's init validated; only once it is there.
  UsbDescriptorView DescriptorView() const { return UsbDescriptorView{m_Descriptor, m_Descriptor[0]}; }
  PVOID GetOwner() const { return m_Owner; }

 protected:
  PVOID m_Owner = nullptr;
  UCHAR* m_Descriptor = nullptr;
  CObjectList* m_ConnectedUnits = nullptr;
};
