// USB clock source, terminals, selector, output pin type, value array, device-specific switch
// and the attenuator.
#include <ipps.h>

#include "common/CoreTrace.h"
#include "common/PoolHelpers.h"
#include "interfaces/SettingsAccess.h"
#include "engine/StreamEngine.h"
#include "interfaces/UsbDeviceInterface.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnitValues.h"

namespace {

// Reads the jack records of one terminal type position of the owner into a fresh array.
NTSTATUS ReadOwnerJacks(TerminalInterface* owner, ULONG typeSlot, ULONG* jackCount, JackDescriptionRecord** jacks) {
  *jacks = nullptr;
  // The count is read for the given terminal type position.
  NTSTATUS status = owner->GetJackCount(jackCount, typeSlot);
  // Zero jacks succeed with *jacks left null, so callers must accept a null array with a zero
  // count.
  if (!NT_SUCCESS(status) || *jackCount == 0) return status;
  // The product is taken in 64 bits, so a count large enough to wrap a ULONG byte size is refused
  // instead of under-allocating.
  const ULONGLONG bytes = static_cast<ULONGLONG>(*jackCount) * kJackRecordBytes;
  if (bytes > MAXULONG) return STATUS_INVALID_PARAMETER;
  *jacks = static_cast<JackDescriptionRecord*>(AllocateZeroedPool(static_cast<SIZE_T>(bytes), PagedPool, kTagTerm));
  if (*jacks == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // On a failed read the array is freed and nulled here, so the caller frees nothing twice.
  status = owner->GetJackDescription(static_cast<ULONG>(bytes), *jacks, typeSlot);
  if (!NT_SUCCESS(status)) {
    FreeTaggedPool(*jacks);
    *jacks = nullptr;
  }
  return status;
}

// The owner's terminal type list (1 to 5 entries).
NTSTATUS ReadOwnerTypes(TerminalInterface* owner, ULONG* count, ULONG (&types)[kMaxTerminalTypes]) {
  NTSTATUS status = owner->GetTerminalTypeCount(count);
  if (!NT_SUCCESS(status)) return status;
  // A count outside 1 to kMaxTerminalTypes would not fit the fixed types array and is refused
  // before the array is filled.
  if (*count < 1 || *count > kMaxTerminalTypes) return STATUS_INSUFFICIENT_RESOURCES;
  return owner->GetTerminalTypeValueArray(types);
}

template <typename Interface>
Interface* QueryOwner(IUnknown* owner, REFIID iid, NTSTATUS* status) {
  PVOID out = nullptr;
  *status = owner != nullptr ? owner->QueryInterface(iid, &out) : STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(*status)) return nullptr;
  // The owner outlives its topology units; they keep it without a reference.
  static_cast<Interface*>(out)->Release();
  return static_cast<Interface*>(out);
}

}  // namespace

// ---- CUSBClockSourceUnit ----

NTSTATUS CUSBClockSourceUnit::SetCurrentSampleRate(ULONG rate) {
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = m_Owner->SetCurrentSampleRate(rate);
  // The cached rate changes only when the owner accepted the new rate.
  if (NT_SUCCESS(status)) m_CurrentRate = rate;
  return status;
}

NTSTATUS CUSBClockSourceUnit::IsClockValid(UCHAR* valid) {
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  // Without an owner the call fails with STATUS_UNSUCCESSFUL.
  return m_Owner->IsClockValid(valid);
}

NTSTATUS CUSBClockSourceUnit::InitClock(ClockSourceInterface* owner) {
  PAGED_CODE();
  ULONG count = 0;
  NTSTATUS status = owner->GetNumOfSampleRate(&count);
  if (!NT_SUCCESS(status)) return status;
  // A clock with no rates is refused.
  if (count < 1) return STATUS_UNSUCCESSFUL;
  // The owner's count may be that of its raw ranges, of which it keeps only single rates once
  // each: Init's limit applies to the rates kept.
  auto* rates = static_cast<ULONG*>(AllocateZeroedPool(SIZE_T(count) * sizeof(ULONG), PagedPool, kTagClock));
  if (rates == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // GetSampleRates rewrites count to the number of rates it filled, which Init then takes.
  status = owner->GetSampleRates(&count, rates);
  if (NT_SUCCESS(status)) status = Init(count, rates);
  // The owner is kept only when Init succeeded; the temporary rates buffer is freed on every path.
  if (NT_SUCCESS(status)) m_Owner = owner;
  FreeTaggedPool(rates);
  return status;
}

// ---- terminals ----

NTSTATUS CTerminalBaseUnit::RefreshFromOwner(TerminalInterface* owner, ULONG typeSlot, bool refreshType) {
  if (owner == nullptr) return STATUS_UNSUCCESSFUL;
  // The current type is refreshed only when asked, and its status is ignored.
  if (refreshType) owner->GetTerminalTypeCurrentValue(&m_CurrentTerminalType);
  ULONG jackCount = 0;
  JackDescriptionRecord* jacks = nullptr;
  NTSTATUS status = ReadOwnerJacks(owner, typeSlot, &jackCount, &jacks);
  // When a fresh jack array cannot be had the old one is dropped as well, so the unit shows no
  // jacks rather than stale ones.
  if (status == STATUS_INSUFFICIENT_RESOURCES) {
    FreeTaggedPool(m_Jacks);
    m_Jacks = nullptr;
    m_JackCount = 0;
  }
  if (!NT_SUCCESS(status)) return status;
  // With an unchanged count the new records are copied into the existing array and the fresh one
  // freed; otherwise the unit takes the fresh array, which is null when the count fell to zero.
  if (jackCount == m_JackCount && m_Jacks != nullptr) {
    RtlCopyMemory(m_Jacks, jacks, static_cast<SIZE_T>(jackCount) * kJackRecordBytes);
    FreeTaggedPool(jacks);
  } else {
    FreeTaggedPool(m_Jacks);
    m_Jacks = jacks;
    m_JackCount = jackCount;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBInputTerminalUnit::Update() {
  PAGED_CODE();
  // Input terminals read the jacks of type position 0 and also pick up the owner's current type.
  return RefreshFromOwner(m_Owner, 0, true);
}

NTSTATUS CUSBInputTerminalUnit::InitTerminalFrom(TerminalInterface* owner, const HalDeviceInfo* info) {
  PAGED_CODE();
  ULONG typeCount = 0;
  ULONG types[kMaxTerminalTypes] = {};
  NTSTATUS status = ReadOwnerTypes(owner, &typeCount, types);
  ULONG jackCount = 0;
  JackDescriptionRecord* jacks = nullptr;
  // Jacks are read only if the type list was valid, and only for type position 0.
  if (NT_SUCCESS(status)) status = ReadOwnerJacks(owner, 0, &jackCount, &jacks);
  if (NT_SUCCESS(status)) status = Init(typeCount, types, jackCount, jacks);
  if (NT_SUCCESS(status)) {
    // The owner's current type, the device info and the owner are taken only after Init succeeded;
    // the temporary jack array is freed either way.
    owner->GetTerminalTypeCurrentValue(&m_CurrentTerminalType);
    if (info != nullptr) m_TerminalInfo = *info;
    m_Owner = owner;
  }
  FreeTaggedPool(jacks);
  return status;
}

NTSTATUS CUSBOutputTerminalUnit::Init(TerminalInterface* owner, const HalDeviceInfo* info) {
  PAGED_CODE();
  ULONG typeCount = 0;
  ULONG types[kMaxTerminalTypes] = {};
  NTSTATUS status = ReadOwnerTypes(owner, &typeCount, types);
  // The terminal type position fixed for this unit must exist in the owner's list, or the unit is
  // refused.
  if (NT_SUCCESS(status) && m_TypeSlot >= typeCount) status = STATUS_INVALID_PARAMETER;
  ULONG jackCount = 0;
  JackDescriptionRecord* jacks = nullptr;
  if (NT_SUCCESS(status)) status = ReadOwnerJacks(owner, m_TypeSlot, &jackCount, &jacks);
  if (NT_SUCCESS(status)) {
    if (info != nullptr) m_TerminalInfo = *info;
    // The unit is built with the single type found at its own position.
    status = COutputTerminalUnit::Init(0, 1, &types[m_TypeSlot], jackCount, jacks);
  }
  if (NT_SUCCESS(status)) {
    m_Owner = owner;
    CoreTrace(TRACE_LEVEL_VERBOSE, "CUSBOutputTerminalUnit::Init: type %u", m_CurrentTerminalType);
  }
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSBOutputTerminalUnit::Init: slot %u status 0x%08X", m_TypeSlot, status);
  FreeTaggedPool(jacks);
  return status;
}

NTSTATUS CUSBOutputTerminalUnit::Update() {
  PAGED_CODE();
  // An output terminal unit keeps the type it was built with, so only its jacks are refreshed.
  NTSTATUS status = RefreshFromOwner(m_Owner, m_TypeSlot, false);
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSBOutputTerminalUnit::Update: status 0x%08X", status);
  return status;
}

// ---- CUSBSelectorUnit ----

NTSTATUS CUSBSelectorUnit::SetSelectorValue(ULONG input) {
  PAGED_CODE();
  // Inputs are numbered from 1: 0 or anything past m_SourceCount is refused.
  if (input == 0 || input > m_SourceCount || m_Owner == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = m_Owner->SetSelectorValue(input);
  if (!NT_SUCCESS(status)) return status;
  // The selection is taken and saved only after the device accepted it; the save's status is
  // ignored.
  ChangeSelectedInput(input);
  AccessUnitValue(m_DeviceObject, kSettingsWrite, m_UnitId, &input, sizeof(input));
  return STATUS_SUCCESS;
}

NTSTATUS CUSBSelectorUnit::RestoreValues() {
  PAGED_CODE();
  // Sends the cached selection back through SetSelectorValue, which also saves it again.
  return SetSelectorValue(m_CurrentInput);
}

NTSTATUS CUSBSelectorUnit::Update() {
  PAGED_CODE();
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  // The device's selection goes straight into the cache without being checked or saved.
  return m_Owner->GetSelectorValue(&m_CurrentInput);
}

NTSTATUS CUSBSelectorUnit::InitSelector(SelectorInterface* owner, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  ULONG inputs = 0;
  NTSTATUS status = owner->GetNumOfSelectorInput(&inputs);
  if (!NT_SUCCESS(status)) return status;
  auto* ids =
      static_cast<ULONG*>(AllocateZeroedPool((inputs != 0 ? inputs : 1) * sizeof(ULONG), PagedPool, kTagSelector));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = InitSourceIds(inputs, ids);
  FreeTaggedPool(ids);
  if (!NT_SUCCESS(status)) return status;
  m_DeviceObject = deviceObject;
  m_Owner = owner;
  // The start value is 1, overwritten by the device's selection when that read succeeds and then
  // by the saved setting when one exists.
  ULONG input = 1;
  owner->GetSelectorValue(&input);
  AccessUnitValue(m_DeviceObject, kSettingsRead, m_UnitId, &input, sizeof(input));
  // Clamping keeps the value in 1 to inputs: a saved 5 with 3 inputs becomes 3, and 0 becomes 1;
  // with zero inputs it ends at 1.
  if (input > inputs) input = inputs;
  if (input == 0) input = 1;
  m_CurrentInput = input;
  return STATUS_SUCCESS;
}

// ---- CUSBOutputPinTypeUnit ----

NTSTATUS CUSBOutputPinTypeUnit::PersistIndex(ULONG index) {
  return AccessUnitValue(m_DeviceObject, kSettingsWrite, m_UnitId, &index, sizeof(index));
}

// The owner is queried on each call, so the result is the owner's type, not the cached one.
NTSTATUS CUSBOutputPinTypeUnit::GetTerminalTypeCurrentValue(ULONG* index) {
  if (index == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  auto* terminal = QueryOwner<TerminalInterface>(m_Owner, IID_TerminalInterface, &status);
  return terminal != nullptr ? terminal->GetTerminalTypeCurrentValue(index) : status;
}

NTSTATUS CUSBOutputPinTypeUnit::SetTerminalTypeValue(ULONG index) {
  PAGED_CODE();
  NTSTATUS status;
  auto* terminal = QueryOwner<TerminalInterface>(m_Owner, IID_TerminalInterface, &status);
  if (terminal == nullptr) return status;
  // Choosing the type already in force succeeds without touching owner, HAL or listeners.
  if (index == m_CurrentTerminalType) return STATUS_SUCCESS;
  status = terminal->SetTerminalTypeValue(index);
  if (!NT_SUCCESS(status)) return status;

  // The previous type is kept for the rollback below.
  const ULONG previous = m_CurrentTerminalType;
  m_CurrentTerminalType = index;
  // The owner's unit interface only gates the HAL query: without it hal stays null, status holds
  // the failure, and the change is rolled back.
  auto* ownerUnit = QueryOwner<UnitInterface>(m_Owner, IID_UnitInterface, &status);
  UsbHalTypeChangeOperations* hal = nullptr;
  if (ownerUnit != nullptr) hal = QueryOwner<UsbHalTypeChangeOperations>(m_Hal, IID_UsbHalInterface, &status);
  // The change is marked before the HAL is asked about re-enumerating the stream engines, and
  // cleared again on rollback.
  m_TypeChanged = 1;
  if (hal != nullptr) status = hal->NeedReenumStreamEngineType();
  PCALLBACK_OBJECT callbackObject = nullptr;
  if (NT_SUCCESS(status) && hal != nullptr) status = hal->GetHalCallbackObject(&callbackObject);
  if (NT_SUCCESS(status)) {
    // Listeners hear of the new type and it is saved; the save's status is ignored.
    NotifyListeners(index, callbackObject);
    PersistIndex(index);
    return STATUS_SUCCESS;
  }
  // The path keeps its old type: the unit and the owner both go back, nothing is stored, and no
  // change is left marked for a later re-enumeration to act on.
  CoreTrace(TRACE_LEVEL_ERROR, "CUSBOutputPinTypeUnit::SetTerminalTypeValue: unit %u index %u 0x%08X", m_UnitId, index,
            status);
  m_TypeChanged = 0;
  m_CurrentTerminalType = previous;
  // The owner is put back to the old type; a failure of that is not reported.
  terminal->SetTerminalTypeValue(previous);
  return status;
}

NTSTATUS CUSBOutputPinTypeUnit::RestoreValues() {
  PAGED_CODE();
  NTSTATUS status;
  auto* terminal = QueryOwner<TerminalInterface>(m_Owner, IID_TerminalInterface, &status);
  // Pushes the cached type to the owner.
  return terminal != nullptr ? terminal->SetTerminalTypeValue(m_CurrentTerminalType) : status;
}

NTSTATUS CUSBOutputPinTypeUnit::Update() {
  PAGED_CODE();
  ULONG current = 0;
  NTSTATUS status = GetTerminalTypeCurrentValue(&current);
  // A failed read or an unchanged type ends the update with that status.
  if (!NT_SUCCESS(status) || current == m_CurrentTerminalType) return status;
  // A type the device switched to is a whole change, as one chosen through the topology: the HAL
  // renames the engines and the path's mute and volume units load the type's values and tell
  // Windows. The owner already holds the type, so it sends nothing to the device.
  return SetTerminalTypeValue(current);
}

NTSTATUS CUSBOutputPinTypeUnit::InitPinType(IUnknown* owner, PDEVICE_OBJECT deviceObject, IUnknown* hal) {
  PAGED_CODE();
  NTSTATUS status;
  // The owner is kept as a raw IUnknown and queried again whenever a terminal call is needed.
  auto* terminal = QueryOwner<TerminalInterface>(owner, IID_TerminalInterface, &status);
  if (terminal == nullptr) return status;
  ULONG count = 0;
  ULONG types[kMaxTerminalTypes] = {};
  status = ReadOwnerTypes(terminal, &count, types);
  if (NT_SUCCESS(status)) status = Init(0, count, types);
  if (!NT_SUCCESS(status)) return status;
  terminal->GetTerminalTypeCurrentValue(&m_CurrentTerminalType);
  m_Owner = owner;
  m_DeviceObject = deviceObject;
  m_Hal = hal;
  // The owner's current type is the default; the saved setting replaces it when present.
  ULONG saved = m_CurrentTerminalType;
  AccessUnitValue(m_DeviceObject, kSettingsRead, m_UnitId, &saved, sizeof(saved));
  // A stored index the terminal does not offer is ignored.
  if (HoldsTerminalType(saved)) m_CurrentTerminalType = saved;
  return STATUS_SUCCESS;
}

// ---- CUSBValueArrayUnit ----

NTSTATUS CUSBValueArrayUnit::GetValues(ULONG first, ULONG count, LONG* values) {
  // Both the range check and a missing owner fail with STATUS_INVALID_PARAMETER.
  if (!InRange(first, count) || m_Owner == nullptr) return STATUS_INVALID_PARAMETER;
  return m_Owner->GetValues(first, count, values);
}

NTSTATUS CUSBValueArrayUnit::SetValues(ULONG first, ULONG count, const LONG* values) {
  if (!InRange(first, count) || m_Owner == nullptr) return STATUS_INVALID_PARAMETER;
  return m_Owner->SetValues(first, count, values);
}

NTSTATUS CUSBValueArrayUnit::ValueAccess(ULONG index, ULONG* a, ULONG* b, ULONG* c) {
  // index must be below the valueCount given to InitValueArray.
  if (index >= m_ValueCount || m_Owner == nullptr) return STATUS_INVALID_PARAMETER;
  return m_Owner->ValueAccess(index, a, b, c);
}

NTSTATUS CUSBValueArrayUnit::InitValueArray(ValueArrayInterface* owner, const GUID& nodeGuid, ULONG valueCount,
                                            ULONG sourceId) {
  PAGED_CODE();
  NTSTATUS status = Init(sourceId);
  // The owner, node GUID and value count are set only after Init succeeded.
  if (!NT_SUCCESS(status)) return status;
  m_Owner = owner;
  m_NodeGuid = nodeGuid;
  m_ValueCount = valueCount;
  return STATUS_SUCCESS;
}

// ---- CUSBDevSpecificSwitchUnit ----

CUSBDevSpecificSwitchUnit::CUSBDevSpecificSwitchUnit(PUNKNOWN outer, ULONG unitId)
    : CDevSpecificBaseUnit(outer, unitId) {
  // The spin lock guards m_Latched, which LatchSwitchValue reads at up to DISPATCH_LEVEL.
  KeInitializeSpinLock(&m_Lock);
}

NTSTATUS CUSBDevSpecificSwitchUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CDevSpecificBaseUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_DspUnitInterface)) return AnswerInterface(static_cast<DspUnitInterface*>(this), out);
  return status;
}

void CUSBDevSpecificSwitchUnit::MarkChanged() {
  // Each flag goes from 0 to 1 and stays 1 if already set, until a consumer clears it.
  InterlockedCompareExchange(&m_Changed, 1, 0);
  InterlockedCompareExchange(&m_SecondChanged, 1, 0);
}

// A value the processing already has in force changes nothing it could fade to.
void CUSBDevSpecificSwitchUnit::MarkChangedTo(UCHAR value) {
  KLOCK_QUEUE_HANDLE handle;
  // Only the comparison is done under the lock; the flags are set after it is released.
  KeAcquireInStackQueuedSpinLock(&m_Lock, &handle);
  const bool change = value != m_Latched;
  KeReleaseInStackQueuedSpinLock(&handle);
  if (change) MarkChanged();
}

NTSTATUS CUSBDevSpecificSwitchUnit::SetSwitchValue(UCHAR value) {
  PAGED_CODE();
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  // The mutex serializes SetSwitchValue, GetSwitchValue and Update.
  KernelMutexGuard guard(m_Mutex);
  NTSTATUS status = m_Owner->SetOnOffValue(m_Control, 0, value);
  if (NT_SUCCESS(status)) {
    MarkChangedTo(value);
    m_SwitchValue = value;
    // Value and setting change only after the device accepted the write; the save's status is
    // ignored.
    AccessUnitValue(m_DeviceObject, kSettingsWrite, m_UnitId, &value, sizeof(value));
  }
  return status;
}

NTSTATUS CUSBDevSpecificSwitchUnit::GetSwitchValue(UCHAR* value) {
  PAGED_CODE();
  if (value == nullptr) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_Mutex);
  *value = m_SwitchValue;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDevSpecificSwitchUnit::RestoreValues() {
  PAGED_CODE();
  return SetSwitchValue(m_SwitchValue);
}

NTSTATUS CUSBDevSpecificSwitchUnit::Update() {
  PAGED_CODE();
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  KernelMutexGuard guard(m_Mutex);
  UCHAR value = 0;
  NTSTATUS status = m_Owner->GetOnOffValue(m_Control, 0, &value);
  if (!NT_SUCCESS(status)) return status;
  // The device's value is handled like a set: marked if it differs from the latched one, then
  // cached and saved.
  MarkChangedTo(value);
  m_SwitchValue = value;
  AccessUnitValue(m_DeviceObject, kSettingsWrite, m_UnitId, &value, sizeof(value));
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDevSpecificSwitchUnit::InitSwitch(FeatureOnOffInterface* owner, ULONG control,
                                               PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_Owner = owner;
  m_Control = control;
  m_DeviceObject = deviceObject;
  // Both change flags start cleared, so a latch keeps m_Latched as it is until a change is marked.
  m_Changed = 0;
  m_SecondChanged = 0;
  UCHAR value = 0;
  owner->GetOnOffValue(control, 0, &value);
  // The device's value is the default, replaced by the saved setting when present; it is not sent
  // to the device here, which RestoreValues does.
  AccessUnitValue(m_DeviceObject, kSettingsRead, m_UnitId, &value, sizeof(value));
  m_SwitchValue = value;
  // The fields above are already set even when Init fails.
  return Init(0);
}

UCHAR CUSBDevSpecificSwitchUnit::LatchSwitchValue() {
  KLOCK_QUEUE_HANDLE handle;
  // The DPC-level acquire is used when already at DISPATCH_LEVEL or higher, and the release below
  // is chosen to match from the saved IRQL.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&m_Lock, &handle);
  else
    KeAcquireInStackQueuedSpinLock(&m_Lock, &handle);
  // The change flag is consumed atomically; only a marked change copies m_SwitchValue into
  // m_Latched, so a repeated latch returns the same value.
  if (InterlockedCompareExchange(&m_Changed, 0, 1) == 1) m_Latched = m_SwitchValue;
  const UCHAR latched = m_Latched;
  if (handle.OldIrql >= DISPATCH_LEVEL)
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
  else
    KeReleaseInStackQueuedSpinLock(&handle);
  return latched;
}

NTSTATUS CUSBDevSpecificSwitchUnit::Reserved1() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBDevSpecificSwitchUnit::Reserved2() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBDevSpecificSwitchUnit::StartDSP(const WAVEFORMATEXTENSIBLE* format) {
  // A null format keeps the previously stored one.
  if (format != nullptr) m_Format = *format;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDevSpecificSwitchUnit::StopDSP() { return STATUS_SUCCESS; }

// The switch does no sample processing.
NTSTATUS CUSBDevSpecificSwitchUnit::Process(const WAVEFORMATEXTENSIBLE*, void*, ULONG) { return STATUS_SUCCESS; }

NTSTATUS CUSBDevSpecificSwitchUnit::Reset() { return STATUS_SUCCESS; }

// ---- CAttenuatorUnit ----

NTSTATUS CAttenuatorUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // IUnknown and DspUnitInterface are answered with the same pointer; any other interface yields
  // STATUS_INVALID_PARAMETER with *out null.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_DspUnitInterface)) {
    return AnswerInterface(static_cast<DspUnitInterface*>(this), out);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CAttenuatorUnit::Reserved1() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CAttenuatorUnit::Reserved2() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CAttenuatorUnit::StartDSP(const WAVEFORMATEXTENSIBLE*) { return STATUS_SUCCESS; }

NTSTATUS CAttenuatorUnit::StopDSP() { return STATUS_SUCCESS; }

NTSTATUS CAttenuatorUnit::Reset() { return STATUS_SUCCESS; }

NTSTATUS CAttenuatorUnit::Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  // A missing format or buffer, or any format other than PCM, passes through untouched.
  if (format == nullptr || data == nullptr || EffectiveFormatTag(*format) != WAVE_FORMAT_PCM) return STATUS_SUCCESS;
  const ULONG mode = m_Mode;
  // Mode 1 scales by 0.25, about -12 dB; mode 2 silences; any other mode leaves samples as they
  // are.
  if (mode != 1 && mode != 2) return STATUS_SUCCESS;
  // The channel count is capped at kEngineMaxChannels, so channels beyond it pass through
  // unchanged.
  const ULONG channels = format->Format.nChannels < kEngineMaxChannels ? format->Format.nChannels : kEngineMaxChannels;
  // data is taken as one float buffer pointer per channel, each holding frames samples.
  auto** buffers = static_cast<float**>(data);
  for (ULONG c = 0; c < channels; ++c) {
    if (mode == 1)
      ippsMulC_32f_I(0.25f, buffers[c], static_cast<int>(frames));
    else
      ippsZero_32f(buffers[c], static_cast<int>(frames));
  }
  return STATUS_SUCCESS;
}

// ---- init helpers ----

NTSTATUS InitOnOffControl(CUSBOnOffUnit* unit, IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  NTSTATUS status;
  // The feature interface is borrowed without a reference, as QueryOwner returns it.
  auto* feature = QueryOwner<FeatureOnOffInterface>(owner, IID_FeatureOnOffInterface, &status);
  return feature != nullptr ? unit->InitControl(feature, control, deviceObject) : status;
}

NTSTATUS InitVolumeControl(CUSBVolumeUnit* unit, IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  NTSTATUS status;
  auto* feature = QueryOwner<FeatureVolumeInterface>(owner, IID_FeatureVolumeInterface, &status);
  return feature != nullptr ? unit->InitControl(feature, control, deviceObject) : status;
}

NTSTATUS InitGainControl(CUSBSoftwareGainUnit* unit, IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  NTSTATUS status;
  auto* feature = QueryOwner<FeatureVolumeInterface>(owner, IID_FeatureVolumeInterface, &status);
  return feature != nullptr ? unit->InitGain(feature, control, deviceObject) : status;
}

NTSTATUS InitSwitchControl(CUSBOnOffUnit* unit, IUnknown* owner, PDEVICE_OBJECT deviceObject) {
  // The owner is passed unqueried; InitSwitch does not use it.
  return unit->InitSwitch(owner, deviceObject);
}

NTSTATUS InitDevSpecificSwitch(CUSBDevSpecificSwitchUnit* unit, IUnknown* owner, ULONG control,
                               PDEVICE_OBJECT deviceObject) {
  NTSTATUS status;
  auto* feature = QueryOwner<FeatureOnOffInterface>(owner, IID_FeatureOnOffInterface, &status);
  return feature != nullptr ? unit->InitSwitch(feature, control, deviceObject) : status;
}

NTSTATUS InitUsbInputTerminal(CUSBInputTerminalUnit* unit, IUnknown* owner, const HalDeviceInfo* info) {
  NTSTATUS status;
  auto* terminal = QueryOwner<TerminalInterface>(owner, IID_TerminalInterface, &status);
  return terminal != nullptr ? unit->InitTerminalFrom(terminal, info) : status;
}

NTSTATUS InitUsbStereoMix(CUSBStereoMixUnit* unit, IUnknown* owner) {
  NTSTATUS status;
  auto* ownerUnit = QueryOwner<UnitInterface>(owner, IID_UnitInterface, &status);
  if (ownerUnit == nullptr) return status;
  // The owner's source count sizes the id buffer, with at least one slot; no ids are written into
  // it before InitSourceIds.
  const ULONG count = ownerUnit->GetNumOfSourceId();
  auto* ids = static_cast<ULONG*>(AllocateZeroedPool((count != 0 ? count : 1) * sizeof(ULONG), PagedPool, kTagMixer));
  if (ids == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  status = unit->InitSourceIds(count, ids);
  FreeTaggedPool(ids);
  return status;
}

NTSTATUS InitUsbSelector(CUSBSelectorUnit* unit, IUnknown* owner, PDEVICE_OBJECT deviceObject) {
  NTSTATUS status;
  auto* selector = QueryOwner<SelectorInterface>(owner, IID_SelectorInterface, &status);
  return selector != nullptr ? unit->InitSelector(selector, deviceObject) : status;
}

NTSTATUS InitOutputPinType(CUSBOutputPinTypeUnit* unit, IUnknown* owner, PDEVICE_OBJECT deviceObject, IUnknown* hal) {
  // InitPinType queries the owner itself and keeps the HAL pointer for type changes.
  return unit->InitPinType(owner, deviceObject, hal);
}

NTSTATUS InitUsbClockSource(CUSBClockSourceUnit* unit, IUnknown* owner) {
  NTSTATUS status;
  auto* clock = QueryOwner<ClockSourceInterface>(owner, IID_ClockSourceInterface, &status);
  // The clock interface is borrowed without a reference.
  return clock != nullptr ? unit->InitClock(clock) : status;
}
