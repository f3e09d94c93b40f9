// CBaseUnit: the common base of every unit of the audio function model: id, type code and the
// ordered source ids. Calls come at PASSIVE_LEVEL; the base takes no lock.
#pragma once

#include <portcls.h>

#include "common/PoolTag.h"
#include "interfaces/UnitInterfaces.h"

class CBaseUnit : public UnitInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CBaseUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode);
  ~CBaseUnit() override;

  ULONG GetUnitId() override;
  ULONG GetUnitType() override;
  ULONG GetNumOfSourceId() override;
  NTSTATUS GetSourceId(ULONG* count, ULONG* ids) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;
  NTSTATUS Start() override;
  NTSTATUS Stop() override;
  NTSTATUS InitSourceIds(ULONG count, const ULONG* ids) override;

 protected:
  // Replaces the first source id; units of the chained types always have one.
  void SetFirstSourceId(ULONG id);

  ULONG m_UnitId;
  ULONG m_TypeCode;
  ULONG m_SourceCount = 0;
  ULONG* m_SourceIds = nullptr;
};

// Answers iid with the given interface, adding a reference; the IUnknown rule of every unit.
template <typename Interface>
NTSTATUS AnswerInterface(Interface* self, PVOID* out) {
  *out = static_cast<PVOID>(self);
  self->AddRef();
  return STATUS_SUCCESS;
}

// The query of a descriptor unit with interfaces of its own: the base's answer, else Iid when
// it names one of the unit's interfaces.
template <typename Interface>
NTSTATUS AnswerUnitInterface(NTSTATUS BaseStatus, Interface* Self, REFIID Iid, const GUID& InterfaceIid,
                             PVOID* Object) {
  if (NT_SUCCESS(BaseStatus) || Object == nullptr || !IsEqualGUID(Iid, InterfaceIid)) {
    return BaseStatus;
  }
  return AnswerInterface(Self, Object);
}
