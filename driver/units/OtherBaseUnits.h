// The remaining base units: selector, output pin type, clock source, value array and the
// device-specific switch. In-memory; the USB subclasses add the device. PASSIVE_LEVEL.
#pragma once

#include "units/BaseUnit.h"
#include "common/KernelMutex.h"
#include "common/ObjectList.h"

// The longest rate list CClockSourceBaseUnit::Init accepts; a longer one fails.
constexpr ULONG kMaxClockRates = 30;

class CSelectorBaseUnit : public CBaseUnit, public SelectorInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CSelectorBaseUnit(PUNKNOWN outer, ULONG unitId) : CBaseUnit(outer, unitId, kUnitSelector) {}
  ~CSelectorBaseUnit() override;

  NTSTATUS InitSourceIds(ULONG count, const ULONG* ids) override;
  NTSTATUS GetSelectorValue(ULONG* input) override;
  NTSTATUS SetSelectorValue(ULONG input) override;
  NTSTATUS GetNumOfSelectorInput(ULONG* count) override;
  NTSTATUS AddSelectorListener(SelectorInputInterface* listener) override;

 protected:
  // The base change: listeners hear SelectorChanging, the input changes, then SetSelectedInput.
  NTSTATUS ChangeSelectedInput(ULONG input);

  // The selection is input 1 until SetSelectorValue changes it.
  ULONG m_CurrentInput = 1;
  // Created by InitSourceIds. Each entry holds one reference to a SelectorInputInterface, which
  // the destructor drops.
  CObjectList* m_Listeners = nullptr;
};

class COutputPinTypeBaseUnit : public CBaseUnit, public OutputPinTypeInterface {
 public:
  DECLARE_STD_UNKNOWN();
  COutputPinTypeBaseUnit(PUNKNOWN outer, ULONG unitId) : CBaseUnit(outer, unitId, kUnitOutputPinType) {}
  ~COutputPinTypeBaseUnit() override;

  NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) override;
  NTSTATUS GetTerminalTypeCount(ULONG* count) override;
  NTSTATUS GetTerminalTypeValueArray(ULONG* indices) override;
  NTSTATUS SetTerminalTypeValue(ULONG index) override;
  ULONG IsTypeChanged() override;
  NTSTATUS ClearTypeChanged() override;
  NTSTATUS AddTypeListener(TypeChangeInterface* listener) override;
  NTSTATUS Init(ULONG sourceId, ULONG count, const ULONG* indices) override;

 protected:
  // Linear search over m_TerminalTypes; it returns false for an empty list.
  bool HoldsTerminalType(ULONG index) const;
  // Tells every listener the path's new terminal type; the walk stops at the first failure.
  void NotifyListeners(ULONG index, PCALLBACK_OBJECT callbackObject);

  ULONG m_TerminalTypeCount = 0;
  // An owned paged-pool copy of the indices passed to Init, m_TerminalTypeCount entries long. It
  // is replaced on re-init and freed in the destructor.
  ULONG* m_TerminalTypes = nullptr;
  ULONG m_CurrentTerminalType = 0;
  // A latch that a real type change sets to 1 and only ClearTypeChanged resets, so a poller still
  // sees a change made between two polls.
  ULONG m_TypeChanged = 0;
  // Entries are TypeChangeInterface pointers, each referenced once by AddTypeListener and released
  // by the destructor.
  CObjectList* m_Listeners = nullptr;
};

class CClockSourceBaseUnit : public CBaseUnit, public ClockSourceInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CClockSourceBaseUnit(PUNKNOWN outer, ULONG unitId) : CBaseUnit(outer, unitId, kUnitClockSource) {}
  ~CClockSourceBaseUnit() override;

  NTSTATUS GetSampleRates(ULONG* count, ULONG* rates) override;
  NTSTATUS GetNumOfSampleRate(ULONG* count) override;
  NTSTATUS SetCurrentSampleRate(ULONG rate) override;
  NTSTATUS GetCurrentSampleRate(ULONG* rate) override;
  NTSTATUS IsClockValid(UCHAR* valid) override;
  NTSTATUS Init(ULONG count, const ULONG* rates) override;

 protected:
  ULONG m_RateCount = 0;
  // A nonpaged copy of the rates that is at least one slot long after Init, so m_RateCount may be
  // 0 while this is non-null.
  ULONG* m_Rates = nullptr;
  // Only SetCurrentSampleRate sets it; it stays 0 until then.
  ULONG m_CurrentRate = 0;
};

class CValueArrayBaseUnit : public CBaseUnit, public ValueArrayInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CValueArrayBaseUnit(PUNKNOWN outer, ULONG unitId) : CBaseUnit(outer, unitId, kUnitValueArray) {}

  NTSTATUS GetNodeGuid(GUID* guid) override;
  NTSTATUS GetValueCount(ULONG* count) override;
  NTSTATUS GetValues(ULONG first, ULONG count, LONG* values) override;
  NTSTATUS SetValues(ULONG first, ULONG count, const LONG* values) override;
  NTSTATUS ValueAccess(ULONG index, ULONG* a, ULONG* b, ULONG* c) override;
  NTSTATUS Init(ULONG sourceId) override;

 protected:
  GUID m_NodeGuid = {};
  ULONG m_ValueCount = 0;
};

class CDevSpecificBaseUnit : public CBaseUnit, public DevSpecificInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CDevSpecificBaseUnit(PUNKNOWN outer, ULONG unitId) : CBaseUnit(outer, unitId, kUnitDevSpecific) {}

  NTSTATUS GetNodeGuid(GUID* guid) override;
  NTSTATUS SetSwitchValue(UCHAR value) override;
  NTSTATUS GetSwitchValue(UCHAR* value) override;
  NTSTATUS GetValueCount(ULONG* count) override;
  NTSTATUS GetParamValue(ULONG start, ULONG count, LONG* values) override;
  NTSTATUS SetParamValue(ULONG start, ULONG count, const LONG* values) override;
  NTSTATUS GetParamRange(ULONG index, ULONG* a, ULONG* b, ULONG* c) override;
  NTSTATUS Init(ULONG sourceId) override;

 protected:
  GUID m_NodeGuid = {};
  ULONG m_ValueCount = 0;
  // Holds the last value passed to SetSwitchValue.
  UCHAR m_SwitchValue = 0;
  CKernelMutex m_Mutex;
};

// Releases every listener of the list (all of one interface type) and frees the header.
template <typename Listener>
void DestroyListenerList(CObjectList*& list) {
  // A null list is a no-op. Each payload is cast to Listener, so the list must hold pointers of
  // that one interface only.
  if (list == nullptr) return;
  PVOID payload = nullptr;
  while (list->RemoveHead(&payload)) static_cast<Listener*>(payload)->Release();
  DeleteObjectList(list);
}

// Adds a reference and appends; STATUS_INSUFFICIENT_RESOURCES (reference released) when the
// node cannot be allocated.
template <typename Listener>
NTSTATUS AppendListener(CObjectList* list, Listener* listener) {
  // A null listener is reported before a missing list is.
  if (listener == nullptr) return STATUS_INVALID_PARAMETER;
  if (list == nullptr) return STATUS_UNSUCCESSFUL;
  // The reference is taken before the add, so the stored pointer is owned by the list; a failed
  // add gives it back and leaves the count as it was.
  listener->AddRef();
  if (list->AddTail(listener) == nullptr) {
    listener->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}
