/*
 * Serves as the base HAL: an object aggregated under an outer unknown that owns lists of units and
 * stream engines, a named kernel callback object, a device-information record and a table of
 * default jack descriptions. Init builds the lists and the callback object, then runs the
 * overridable ProbHW and InitStreamEngines, and frees the lists and jacks again if any step fails.
 * InitStreamEngines registers selector listeners along chains of single-source units and then
 * restores each unit's stored values, which PowerChangeState repeats on each return to D0. Engines
 * removed while interfaces are parsed wait in LeftOutEngines until DropLeftOutPaths drops the
 * units only they held.
 */
#include "hal/AudioHal.h"

#include <ntstrsafe.h>

#include "common/DriverTrace.h"
#include "common/PoolHelpers.h"
#include "interfaces/StreamEngineInterface.h"

namespace {

// Size of the zeroed name buffer; the 98-byte limit given to RtlStringCbPrintfW leaves its last
// two WCHARs zero. The name needs far less: the 22-character prefix plus 16 hex digits of a 64-bit
// pointer and the terminator is 39 WCHARs, 78 bytes.
constexpr SIZE_T kCallbackNameBytes = 102;
constexpr SIZE_T kCallbackNameLimit = 98;
// A selector with more than this many sources is skipped whole by WireSelectorInputs, not wired in
// part.
constexpr ULONG kMaxSelectorSources = 10;

// Bounds both indices of DefaultJacks; the set and get methods reject anything else with
// STATUS_INVALID_PARAMETER.
bool ValidJackSlot(ULONG direction, ULONG terminalTypeIndex) {
  return direction < kHalDirectionCount && terminalTypeIndex < kTerminalTypeIndexCount;
}

// Empties the list, releasing the reference each entry held; a null list does nothing.
template <typename T>
void ReleaseAll(CObjectList* list) {
  T* object = nullptr;
  while (list != nullptr && list->RemoveHead(&object)) object->Release();
}

// The list keeps its own reference: it is added before AddTail and given back if AddTail fails, so
// the caller's count is unchanged on every return.
template <typename T>
NTSTATUS Append(CObjectList* list, T* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (list == nullptr) return STATUS_UNSUCCESSFUL;
  object->AddRef();
  if (list->AddTail(object) == nullptr) {
    object->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Clears *out before any other check so every failure leaves it null, and compares index with
// GetCount before the LONG cast.
template <typename T>
NTSTATUS ItemAt(CObjectList* list, ULONG index, T** out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  if (list == nullptr) return STATUS_UNSUCCESSFUL;
  if (index >= list->GetCount() || !list->GetAt(static_cast<LONG>(index), out)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

}  // namespace

CAudioHal::CAudioHal(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {}

// Frees jacks and lists before dropping the callback object reference that CreateHalCallbackObject
// obtained.
CAudioHal::~CAudioHal() {
  FreeDefaultJacks();
  ReleaseLists();
  if (HalCallbackObject != nullptr) {
    ObDereferenceObject(HalCallbackObject);
    HalCallbackObject = nullptr;
  }
}

// IUnknown and AudioHalInterface give the same pointer; any other iid fails with *object null and
// no reference added.
NTSTATUS CAudioHal::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_AudioHalInterface)) {
    *object = static_cast<AudioHalInterface*>(this);
  } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// The engine index is ignored: every engine gets the one record.
NTSTATUS CAudioHal::GetDeviceInfo(ULONG, HalDeviceInfo* info) {
  if (info == nullptr) return STATUS_INVALID_PARAMETER;
  *info = DeviceInfo;
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::GetComponentId(KSCOMPONENTID*) { return STATUS_INVALID_DEVICE_REQUEST; }

ULONG CAudioHal::GetStreamEngineCount() { return StreamEngines != nullptr ? StreamEngines->GetCount() : 0; }

NTSTATUS CAudioHal::GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine) {
  return ItemAt(StreamEngines, index, engine);
}

ULONG CAudioHal::GetUnitCount() { return Units != nullptr ? Units->GetCount() : 0; }

NTSTATUS CAudioHal::GetUnit(ULONG index, UnitInterface** unit) { return ItemAt(Units, index, unit); }

PDEVICE_OBJECT CAudioHal::GetDeviceObject() { return DeviceObject; }

// If the second list cannot be made, Units stays allocated; Init's failure path releases it
// through ReleaseLists.
NTSTATUS CAudioHal::CreateLists() {
  Units = NewObjectList(kTagHal);
  if (Units == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  StreamEngines = NewObjectList(kTagHal);
  if (StreamEngines == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}

// The name embeds this HAL's interface pointer, so each instance gets its own callback object;
// ExCreateCallback creates it if absent and allows several registrations. On failure the pointer
// is forced null so RegisterHalCallback refuses.
NTSTATUS CAudioHal::CreateHalCallbackObject() {
  auto* name = static_cast<PWSTR>(AllocateZeroedPool(kCallbackNameBytes, PagedPool, kTagTemp));
  if (name == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlStringCbPrintfW(name, kCallbackNameLimit, u"\\Callback\\AudioHalAddr%p", static_cast<AudioHalInterface*>(this));
  UNICODE_STRING objectName;
  RtlInitUnicodeString(&objectName, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
  const NTSTATUS status = ExCreateCallback(&HalCallbackObject, &attributes, TRUE, TRUE);
  FreeTaggedPool(name);
  if (!NT_SUCCESS(status)) {
    HalCallbackObject = nullptr;
    TraceError(TRACE_HAL, "CAudioHal::CreateHalCallbackObject ExCreateCallback failed 0x%08X", status);
  }
  return status;
}

// Previous default jacks are freed first, and missing default jacks only get a trace. The device
// pointers and D0 are set before ProbHW so an override can use them; on any failure the jacks and
// lists are freed while the callback object stays until the destructor.
NTSTATUS CAudioHal::Init(PRESOURCELIST, PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT lowerDevice,
                         PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  FreeDefaultJacks();
  NTSTATUS status = CreateLists();
  if (NT_SUCCESS(status)) status = CreateHalCallbackObject();
  if (NT_SUCCESS(status)) {
    const NTSTATUS jacks = InitDefaultJackDescriptions();
    if (!NT_SUCCESS(jacks)) TraceVerbose(TRACE_HAL, "CAudioHal::Init no default jack descriptions 0x%08X", jacks);
    PhysicalDevice = physicalDevice;
    DeviceObject = deviceObject;
    LowerDevice = lowerDevice;
    // Starting at D0 makes a first PowerChangeState to D0 return early without restoring values.
    PowerState = PowerDeviceD0;
    status = ProbHW();
    if (!NT_SUCCESS(status)) TraceError(TRACE_HAL, "CAudioHal::Init ProbHW failed 0x%08X", status);
  }
  if (NT_SUCCESS(status)) {
    status = InitStreamEngines();
    if (!NT_SUCCESS(status)) TraceError(TRACE_HAL, "CAudioHal::Init InitStreamEngines failed 0x%08X", status);
  }
  if (!NT_SUCCESS(status)) {
    FreeDefaultJacks();
    ReleaseLists();
  }
  return status;
}

// Starts each unit in list order and ignores their results; the walk stops at the first index
// GetAt refuses.
NTSTATUS CAudioHal::Start() {
  PAGED_CODE();
  UnitInterface* unit = nullptr;
  for (ULONG i = 0; Units != nullptr && Units->GetAt(static_cast<LONG>(i), &unit); ++i) unit->Start();
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::Stop() {
  PAGED_CODE();
  UnitInterface* unit = nullptr;
  for (ULONG i = 0; Units != nullptr && Units->GetAt(static_cast<LONG>(i), &unit); ++i) unit->Stop();
  return STATUS_SUCCESS;
}

// A missing callback object or registration pointer fails before ExRegisterCallback is called; a
// null registration from it also fails.
NTSTATUS CAudioHal::RegisterHalCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) {
  if (HalCallbackObject == nullptr || registration == nullptr) return STATUS_UNSUCCESSFUL;
  *registration = ExRegisterCallback(HalCallbackObject, function, context);
  return *registration != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Takes the value RegisterHalCallback stored and always reports success.
NTSTATUS CAudioHal::UnregisterHalCallback(PVOID registration) {
  ExUnregisterCallback(registration);
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::WaitDeviceReady() { return STATUS_SUCCESS; }

NTSTATUS CAudioHal::SetFeatureSwitch(ULONG) { return STATUS_NOT_IMPLEMENTED; }

// Reports 1 even though the base SetFeatureSwitch accepts no value.
ULONG CAudioHal::GetFeatureSwitch() { return 1; }

// Unless a derived HAL overrides this, Init stops here with this status.
NTSTATUS CAudioHal::ProbHW() { return STATUS_NOT_IMPLEMENTED; }

// Selector listeners are wired before stored values are restored; neither step's failures reach
// the caller, so this always succeeds.
NTSTATUS CAudioHal::InitStreamEngines() {
  PAGED_CODE();
  WireSelectorInputs();
  RestoreUnitValues();
  return STATUS_SUCCESS;
}

// A unit the device refuses a stored value keeps the device's own value; the device still starts
// and every other unit gets its values.
void CAudioHal::RestoreUnitValues() {
  UnitInterface* unit = nullptr;
  for (ULONG i = 0; Units != nullptr && Units->GetAt(static_cast<LONG>(i), &unit); ++i) {
    const NTSTATUS status = unit->RestoreValues();
    if (!NT_SUCCESS(status)) {
      TraceError(TRACE_HAL, "CAudioHal::RestoreUnitValues unit %u type %u: 0x%08X", unit->GetUnitId(),
                 unit->GetUnitType(), status);
    }
  }
}

// Each selector's sources come back in an array of capacity 10 and source j is wired as input j +
// 1, so sources[0] is input 1. A selector whose GetSourceId or selector interface query fails is
// skipped; the queried interface is released after its inputs are wired.
void CAudioHal::WireSelectorInputs() {
  UnitInterface* unit = nullptr;
  for (ULONG i = 0; Units != nullptr && Units->GetAt(static_cast<LONG>(i), &unit); ++i) {
    if (unit->GetUnitType() != kUnitTypeSelector || unit->GetNumOfSourceId() > kMaxSelectorSources) continue;
    ULONG sources[kMaxSelectorSources] = {};
    ULONG count = kMaxSelectorSources;
    if (!NT_SUCCESS(unit->GetSourceId(&count, sources))) continue;
    SelectorInterface* selector = nullptr;
    if (!NT_SUCCESS(unit->QueryInterface(IID_SelectorInterface, reinterpret_cast<PVOID*>(&selector)))) continue;
    for (ULONG j = 0; j < count && j < kMaxSelectorSources; ++j) WireSelectorChain(j + 1, selector, sources[j]);
    selector->Release();
  }
}

// Registers every single-source unit upstream of one selector input, the farthest upstream
// first. A unit seen twice ends the chain as a missing one does, so a source cycle terminates.
void CAudioHal::WireSelectorChain(ULONG input, SelectorInterface* selector, ULONG sourceId) {
  // The chain holds one entry per unit at most, since a unit already in it ends the walk. Example:
  // input 2 names unit 5, whose single source is unit 3, whose source is unit 1 with two sources;
  // the chain is [5, 3] and listeners go to 3, then 5.
  const ULONG limit = GetUnitCount();
  if (limit == 0) return;
  auto* chain = static_cast<UnitInterface**>(AllocateZeroedPool(limit * sizeof(UnitInterface*), PagedPool, kTagHal));
  if (chain == nullptr) return;
  ULONG length = 0;
  UnitInterface* unit = nullptr;
  for (ULONG id = sourceId; length < limit && NT_SUCCESS(GetUnitById(id, &unit));) {
    if (unit->GetNumOfSourceId() != 1) break;
    bool seen = false;
    for (ULONG k = 0; k < length; ++k) seen = seen || chain[k] == unit;
    if (seen) break;
    chain[length++] = unit;
    ULONG count = 1;
    // The next source id is written straight into id, and the walk stops unless exactly one comes
    // back.
    if (!NT_SUCCESS(unit->GetSourceId(&count, &id)) || count != 1) break;
  }
  while (length > 0) {
    UnitInterface* member = chain[--length];
    ULONG current = 0;
    // current starts at 0 and is read again for each member; the call's status is not checked.
    selector->GetSelectorValue(&current);
    SelectorInputInterface* listener = nullptr;
    if (NT_SUCCESS(member->QueryInterface(IID_SelectorInputInterface, reinterpret_cast<PVOID*>(&listener)))) {
      // A member lacking the selector input interface is skipped here; the members upstream of it
      // were still collected and are wired.
      selector->AddSelectorListener(listener);
      listener->SetInputNumber(input);
      listener->SetSelectedInput(current);
      listener->Release();
    }
  }
  FreeTaggedPool(chain);
}

// The base has no defaults; Init only traces this result.
NTSTATUS CAudioHal::InitDefaultJackDescriptions() { return STATUS_NOT_IMPLEMENTED; }

// Ignores direction and terminal type and returns the device-wide record.
NTSTATUS CAudioHal::GetTerminalDeviceInfo(ULONG, ULONG, HalDeviceInfo* info) { return GetDeviceInfo(0, info); }

// A slot is allocated once, from nonpaged pool, on its first set; later sets copy over it.
NTSTATUS CAudioHal::SetDefaultJackDescription(ULONG direction, ULONG terminalTypeIndex,
                                              const JackDescriptionRecord* record) {
  if (record == nullptr || !ValidJackSlot(direction, terminalTypeIndex)) return STATUS_INVALID_PARAMETER;
  JackDescriptionRecord*& slot = DefaultJacks[direction][terminalTypeIndex];
  if (slot == nullptr) {
    slot =
        static_cast<JackDescriptionRecord*>(AllocateZeroedPool(sizeof(JackDescriptionRecord), NonPagedPoolNx, kTagHal));
    if (slot == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  *slot = *record;
  return STATUS_SUCCESS;
}

// An unset slot fails with STATUS_UNSUCCESSFUL, apart from the STATUS_INVALID_PARAMETER of a bad
// index.
NTSTATUS CAudioHal::GetDefaultJackDescription(ULONG direction, ULONG terminalTypeIndex, JackDescriptionRecord* record) {
  if (record == nullptr || !ValidJackSlot(direction, terminalTypeIndex)) return STATUS_INVALID_PARAMETER;
  const JackDescriptionRecord* slot = DefaultJacks[direction][terminalTypeIndex];
  if (slot == nullptr) return STATUS_UNSUCCESSFUL;
  *record = *slot;
  return STATUS_SUCCESS;
}

// A repeat of the current state does nothing. Entering D0 restores unit values first; a state
// outside D0 to D3 is not stored. Example: D3 to D0 restores and stores 1, D0 to D0 returns at
// once.
void CAudioHal::PowerChangeState(POWER_STATE newState) {
  PAGED_CODE();
  const ULONG state = newState.DeviceState;
  if (state == PowerState) return;
  if (state == PowerDeviceD0) RestoreUnitValues();
  if (state >= PowerDeviceD0 && state <= PowerDeviceD3) PowerState = state;
}

NTSTATUS CAudioHal::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

// Only marks surprise removal as acceptable; the other capabilities are left as given.
NTSTATUS CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
  if (capabilities != nullptr) capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::InsertUnit(UnitInterface* unit) { return Append(Units, unit); }

NTSTATUS CAudioHal::InsertStreamEngine(StreamEngineBaseInterface* engine) { return Append(StreamEngines, engine); }

// GetNext moves position on before the compare, so current still names the matched node for
// RemoveAt. The list's reference moves to LeftOutEngines instead of being released; only the first
// match is removed.
void CAudioHal::RemoveStreamEngine(StreamEngineBaseInterface* engine) {
  PAGED_CODE();
  ListNode* position = StreamEngines != nullptr ? StreamEngines->GetHeadPosition() : nullptr;
  for (ListNode* current = position; current != nullptr; current = position) {
    StreamEngineBaseInterface* present = nullptr;
    StreamEngines->GetNext(&position, &present);
    if (present != engine) continue;
    StreamEngines->RemoveAt(current);
    if (LeftOutEngines == nullptr) LeftOutEngines = NewObjectList(kTagHal);
    // Without room to keep it, the engine goes now and its path stays in the topology.
    if (LeftOutEngines == nullptr || LeftOutEngines->AddTail(engine) == nullptr) {
      TraceError(TRACE_HAL, "CAudioHal::RemoveStreamEngine no room: its path stays");
      engine->Release();
    }
    return;
  }
}

// Scans every unit of every engine still in StreamEngines, so parked engines do not count as
// holders.
BOOLEAN CAudioHal::AnEngineHolds(UnitInterface* unit) const {
  StreamEngineBaseInterface* engine = nullptr;
  for (ULONG i = 0; StreamEngines != nullptr && StreamEngines->GetAt(static_cast<LONG>(i), &engine); ++i) {
    const ULONG count = engine->GetUnitCount();
    for (ULONG u = 0; u < count; ++u) {
      UnitInterface* held = nullptr;
      if (NT_SUCCESS(engine->GetUnit(u, &held)) && held == unit) return TRUE;
    }
  }
  return FALSE;
}

// Releases the list's reference of the first entry equal to unit; an absent unit changes nothing.
void CAudioHal::DropUnit(UnitInterface* unit) {
  ListNode* position = Units != nullptr ? Units->GetHeadPosition() : nullptr;
  for (ListNode* current = position; current != nullptr; current = position) {
    UnitInterface* present = nullptr;
    Units->GetNext(&position, &present);
    if (present == unit) {
      Units->RemoveAt(current);
      unit->Release();
      return;
    }
  }
}

// A unit two parked engines share is dropped while the first is checked and is simply not found
// for the second. Each parked engine is released after its units are checked.
void CAudioHal::DropLeftOutPaths() {
  PAGED_CODE();
  StreamEngineBaseInterface* engine = nullptr;
  while (LeftOutEngines != nullptr && LeftOutEngines->RemoveHead(&engine)) {
    const ULONG count = engine->GetUnitCount();
    for (ULONG u = 0; u < count; ++u) {
      UnitInterface* unit = nullptr;
      if (NT_SUCCESS(engine->GetUnit(u, &unit)) && unit != nullptr && !AnEngineHolds(unit)) DropUnit(unit);
    }
    engine->Release();
  }
}

// Scans all units, so if ids repeat the last match is returned; it works through
// AudioHalInterface, so any HAL can be searched.
UnitInterface* FindHalUnit(AudioHalInterface* hal, ULONG id) {
  UnitInterface* found = nullptr;
  const ULONG count = hal != nullptr ? hal->GetUnitCount() : 0;
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(hal->GetUnit(i, &unit)) && unit != nullptr && unit->GetUnitId() == id) found = unit;
  }
  return found;
}

// Fails with STATUS_UNSUCCESSFUL, *unit null, when no unit has the id.
NTSTATUS CAudioHal::GetUnitById(ULONG id, UnitInterface** unit) {
  if (unit == nullptr) return STATUS_INVALID_PARAMETER;
  *unit = FindHalUnit(this, id);
  return *unit != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Resets each slot to null after freeing, so a later set allocates anew.
void CAudioHal::FreeDefaultJacks() {
  for (auto& direction : DefaultJacks) {
    for (auto*& record : direction) {
      FreeTaggedPool(record);
      record = nullptr;
    }
  }
}

// Each list is emptied of its references before being deleted, the parked engines included.
void CAudioHal::ReleaseLists() {
  ReleaseAll<UnitInterface>(Units);
  DeleteObjectList(Units);
  ReleaseAll<StreamEngineBaseInterface>(StreamEngines);
  DeleteObjectList(StreamEngines);
  ReleaseAll<StreamEngineBaseInterface>(LeftOutEngines);
  DeleteObjectList(LeftOutEngines);
}
