// CStreamEngine object model: lists, formats, units, name, wave subdevice and client records.
#include "engine/StreamEngine.h"

#include <ntstrsafe.h>

#include <initializer_list>

#include "common/CoreTrace.h"

namespace {

// Name storage: kEngineNameChars characters plus the terminating zero.
constexpr ULONG kNameBytes = (kEngineNameChars + 1) * sizeof(WCHAR);
// GetName writes at most this many WCHARs, terminator included, so the caller's buffer must hold
// 100.
constexpr ULONG kNameOutChars = 100;
// 49 WCHARs for the formatted callback name, terminator included. A longer name makes
// RtlStringCbPrintfW fail, and no callback object is created.
constexpr ULONG kCallbackNameBytes = 98;
// Negative means relative, in 100 ns units: 50 x 10000 = 500000 units, which is 50 ms between
// checks in the destructor.
constexpr LONGLONG kClientPollInterval = -50 * 10000LL;  // 50 ms, relative
constexpr ULONG kWavePin = 1;

// Returns the interface with the reference QueryInterface took, or null; the caller releases it.
template <typename Interface>
Interface* QueryUnit(UnitInterface* unit, REFIID iid) {
  PVOID out = nullptr;
  if (!NT_SUCCESS(unit->QueryInterface(iid, &out))) return nullptr;
  return static_cast<Interface*>(out);
}

// Releases the reference the list holds on each object, then deletes the list itself. A null list
// is left alone.
void ReleaseAll(CObjectList*& list) {
  if (list == nullptr) return;
  IUnknown* object = nullptr;
  while (list->RemoveHead(&object)) object->Release();
  DeleteObjectList(list);
}

// For lists that own pool blocks (the format records): each block is freed, then the list.
void FreeAll(CObjectList*& list) {
  if (list == nullptr) return;
  PVOID block = nullptr;
  while (list->RemoveHead(&block)) ExFreePool(block);
  DeleteObjectList(list);
}

template <typename T>
void ReleaseInterface(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// A format the engine can stream: 1 to 8 channels of 1 to 4 bytes, a non-zero block alignment.
bool IsStreamableFormat(const WAVEFORMATEXTENSIBLE& format) {
  const WAVEFORMATEX& f = format.Format;
  if (f.nChannels < 1 || f.nChannels > kEngineMaxChannels || f.nBlockAlign < 1) return false;
  // Bytes per sample of one channel, by integer division. Example: 6 channels with nBlockAlign 24
  // give 4 and pass, and nBlockAlign 30 gives 5 and is refused. 2 channels with nBlockAlign 5 give
  // 2 and pass.
  const ULONG subframe = f.nBlockAlign / f.nChannels;
  return subframe >= 1 && subframe <= 4;
}

USHORT SubFormatTag(const WAVEFORMATEXTENSIBLE& format) {
  USHORT tag = 0;
  // Reads the first two bytes of the subformat GUID, which is the low word of Data1 on a
  // little-endian machine. For GUIDs built from a wave format tag, that word is the tag itself.
  RtlCopyMemory(&tag, &format.SubFormat, sizeof(tag));
  return tag;
}

// Linear search of a client list by Registration. When node is given, it receives the list
// position for RemoveAt. Callers hold m_EngineLock.
StreamClientRecord* FindById(CObjectList* list, PVOID id, ListNode** node) {
  ListNode* position = list != nullptr ? list->GetHeadPosition() : nullptr;
  while (position != nullptr) {
    ListNode* current = position;
    StreamClientRecord* record = nullptr;
    list->GetNext(&position, &record);
    if (record->Registration == id) {
      if (node != nullptr) *node = current;
      return record;
    }
  }
  return nullptr;
}

}  // namespace

NTSTATUS CreateOwnerCallback(const WCHAR* nameFormat, const void* owner, PCALLBACK_OBJECT* object) {
  *object = nullptr;
  WCHAR name[kCallbackNameBytes / sizeof(WCHAR)] = {};
  // The owner's address goes into the name, so each owner gets its own callback object.
  NTSTATUS status = RtlStringCbPrintfW(name, sizeof(name), nameFormat, owner);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING callbackName;
  RtlInitUnicodeString(&callbackName, name);
  OBJECT_ATTRIBUTES attributes;
  // OBJ_PERMANENT keeps the named object after its last reference is gone.
  InitializeObjectAttributes(&attributes, &callbackName, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
  // Creates the object when it is absent and allows several registrations on it.
  status = ExCreateCallback(object, &attributes, TRUE, TRUE);
  if (!NT_SUCCESS(status)) *object = nullptr;
  return status;
}

USHORT EffectiveFormatTag(const WAVEFORMATEXTENSIBLE& format) {
  // Plain formats give their wFormatTag; extensible ones give the tag carried in their subformat
  // GUID.
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? SubFormatTag(format) : format.Format.wFormatTag;
}

NTSTATUS CopyClientFormat(const WAVEFORMATEXTENSIBLE* format, WAVEFORMATEXTENSIBLE* out) {
  if (format == nullptr || out == nullptr) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(out, sizeof(*out));
  // A plain format copies only the header; an extensible one also copies its cbSize extra bytes.
  // Extra bytes beyond kMaxFormatExtraBytes are refused with STATUS_NO_MATCH. The rest of out
  // stays zero.
  ULONG bytes = kFormatHeaderBytes;
  if (format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    if (format->Format.cbSize > kMaxFormatExtraBytes) return STATUS_NO_MATCH;
    bytes += format->Format.cbSize;
  }
  RtlCopyMemory(out, format, bytes);
  return STATUS_SUCCESS;
}

CStreamEngine::CStreamEngine(PUNKNOWN outer, ULONG engineId) : CUnknown(outer), m_EngineId(engineId) {
  KeInitializeSpinLock(&m_EngineLock);
}

CStreamEngine::~CStreamEngine() {
  PAGED_CODE();
  // Teardown order: DSP units and buffers first, then units and format records, then the wait for
  // clients, then the process lists, the name, the callback object and the ports.
  ReleaseAll(m_DspUnits);
  FreeTaggedPool(m_FloatScratch);
  m_FloatScratch = nullptr;
  if (m_ChannelBuffers != nullptr) {
    for (ULONG c = 0; c < kEngineMaxChannels; ++c) FreeTaggedPool(m_ChannelBuffers[c]);
    FreeTaggedPool(m_ChannelBuffers);
    m_ChannelBuffers = nullptr;
  }
  ReleaseAll(m_Units);
  FreeAll(m_Formats);
  FreeAll(m_StereoFormats);
  // Waits at PASSIVE_LEVEL, in 50 ms steps, until the running, acquired and registered client
  // lists are empty. While any client is still listed, this loop does not return.
  for (CObjectList** list : {&m_RunningStreams, &m_AcquiredStreams, &m_RegisteredClients}) {
    while (*list != nullptr && !(*list)->IsEmpty()) {
      LARGE_INTEGER interval;
      interval.QuadPart = kClientPollInterval;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    DeleteObjectList(*list);
  }
  // The process lists are taken out and set to null under the lock, so AddProcessObject and
  // RemoveProcessObject find no list from here on. The references are dropped only after the lock
  // is released.
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  CObjectList* listA = m_ProcessListA;
  CObjectList* listB = m_ProcessListB;
  m_ProcessListA = nullptr;
  m_ProcessListB = nullptr;
  KeReleaseSpinLock(&m_EngineLock, irql);
  ReleaseAll(listA);
  ReleaseAll(listB);
  FreeTaggedPool(m_Name);
  m_Name = nullptr;
  if (m_EngineCallbackObject != nullptr) {
    ObDereferenceObject(m_EngineCallbackObject);
    m_EngineCallbackObject = nullptr;
  }
  ReleaseInterface(m_WavePort);
  // Cleared without Release, since AttachMiniport keeps no reference on it.
  m_TopologySubdevice = nullptr;
  ReleaseInterface(m_TopologyPort);
}

NTSTATUS CStreamEngine::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // IUnknown and the base interface both return the same StreamEngineBaseInterface pointer, with a
  // reference for the caller.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_StreamEngineBaseInterface)) {
    *out = static_cast<StreamEngineBaseInterface*>(this);
    static_cast<StreamEngineBaseInterface*>(this)->AddRef();
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CStreamEngine::Init(ULONG direction, ULONG defaultUrbLength) {
  PAGED_CODE();
  m_Direction = direction;
  // A zero default picks 10 for render and 5 for capture.
  m_DefaultUrbLength = defaultUrbLength != 0 ? defaultUrbLength : (direction == kEngineDirectionRender ? 10 : 5);

  CObjectList** lists[] = {&m_DspUnits,          &m_Units,           &m_Formats,        &m_StereoFormats,
                           &m_RegisteredClients, &m_AcquiredStreams, &m_RunningStreams, &m_ProcessListA,
                           &m_ProcessListB};
  NTSTATUS status = STATUS_SUCCESS;
  // Every list is attempted even after a failure; the status only records that one is missing.
  for (CObjectList** list : lists) {
    *list = NewObjectList(kTagStre);
    if (*list == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    m_Name = static_cast<WCHAR*>(AllocateZeroedPool(kNameBytes, PagedPool, kTagStre));
    if (m_Name == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    status = CreateOwnerCallback(u"\\Callback\\StreamEngineAddr%p", static_cast<StreamEngineBaseInterface*>(this),
                                 &m_EngineCallbackObject);
  }
  // On any failure all lists and the name are given back, so the engine is left with no lists
  // rather than some of them.
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "CStreamEngine::Init: engine %u status 0x%08X", m_EngineId, status);
    for (CObjectList** list : lists) DeleteObjectList(*list);
    FreeTaggedPool(m_Name);
    m_Name = nullptr;
  }
  return status;
}

ULONG CStreamEngine::GetType() { return m_Direction; }

ULONG CStreamEngine::GetDefaultUrbLength() { return m_DefaultUrbLength; }

NTSTATUS CStreamEngine::Reserved16() { return STATUS_SUCCESS; }

ULONG CStreamEngine::GetTerminalTypeIndex() {
  PAGED_CODE();
  // Render: the first output-pin unit that answers OutputPinTypeInterface decides at once; failing
  // that, the last output terminal's type wins. Capture: only input terminals with a non-zero type
  // count, and a second one turns the result into 20, so types 3 and 5 give 3, then 20. With no
  // match the result is 0.
  const ULONG count = GetUnitCount();
  ULONG result = 0;
  ULONG captureHits = 0;
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    // A unit that cannot be read ends the scan.
    if (!m_Units->GetAt(static_cast<LONG>(i), &unit)) break;
    const ULONG type = unit->GetUnitType();
    ULONG index = 0;
    if (m_Direction == kEngineDirectionRender && type == kUnitOutputPinType) {
      if (auto* pinType = QueryUnit<OutputPinTypeInterface>(unit, IID_OutputPinTypeInterface)) {
        pinType->GetTerminalTypeCurrentValue(&index);
        pinType->Release();
        return index;
      }
    }
    const ULONG terminalType = m_Direction == kEngineDirectionRender ? kUnitOutputTerminal : kUnitInputTerminal;
    if (type != terminalType) continue;
    auto* terminal = QueryUnit<TerminalInterface>(unit, IID_TerminalInterface);
    if (terminal == nullptr) continue;
    terminal->GetTerminalTypeCurrentValue(&index);
    terminal->Release();
    if (m_Direction == kEngineDirectionRender) {
      result = index;
    } else if (index != 0) {
      result = ++captureHits > 1 ? 20 : index;
    }
  }
  return result;
}

NTSTATUS CStreamEngine::SetName(const WCHAR* name) {
  PAGED_CODE();
  if (name == nullptr || m_Name == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG length = 0;
  while (length <= kEngineNameChars && name[length] != 0) ++length;
  if (length > kEngineNameChars) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(m_Name, name, length * sizeof(WCHAR));
  m_Name[length] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::GetName(WCHAR* name) {
  PAGED_CODE();
  if (name == nullptr || m_Name == nullptr) return STATUS_INVALID_PARAMETER;
  // RtlStringCchCopyW truncates and returns its failure status when the stored name is longer than
  // 99 characters.
  return RtlStringCchCopyW(name, kNameOutChars, m_Name);
}

// Picks the list for format queries; callers hold m_EngineMutex. Capture always uses m_Formats.
CObjectList* CStreamEngine::ChooseFormatList(bool* noFormats) {
  *noFormats = false;
  if (m_Direction != kEngineDirectionRender) return m_Formats;
  const ULONG index = GetTerminalTypeIndex();
  // These terminal types are offered only the two-channel subset.
  const bool stereoOnly = index == kTerminalHeadphone || index == kTerminalSpdif || index == kTerminalHeadSet ||
                          index == kTerminalFrontHeadphone;
  if (!stereoOnly || m_StereoFormats == nullptr) return m_Formats;
  if (!m_StereoFormats->IsEmpty()) return m_StereoFormats;
  *noFormats = index == kTerminalSpdif || index == kTerminalFrontHeadphone;
  return m_Formats;
}

ULONG CStreamEngine::GetNumOfSupportFormat() {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  bool noFormats = false;
  CObjectList* list = ChooseFormatList(&noFormats);
  // A list flagged with noFormats counts as zero formats.
  return (list == nullptr || noFormats) ? 0 : list->GetCount();
}

NTSTATUS CStreamEngine::GetSupportFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  bool noFormats = false;
  CObjectList* list = ChooseFormatList(&noFormats);
  if (list == nullptr) return STATUS_UNSUCCESSFUL;
  WAVEFORMATEXTENSIBLE* record = nullptr;
  // The index is checked against the count before GetAt. An index past the end and a terminal with
  // no formats both give STATUS_INVALID_PARAMETER.
  if (format == nullptr || noFormats || index >= list->GetCount() || !list->GetAt(static_cast<LONG>(index), &record)) {
    return STATUS_INVALID_PARAMETER;
  }
  *format = *record;
  return STATUS_SUCCESS;
}

ULONG CStreamEngine::GetUnitCount() { return m_Units != nullptr ? m_Units->GetCount() : 0; }

NTSTATUS CStreamEngine::GetStreamingTerminal(ULONG* unitId) {
  PAGED_CODE();
  const ULONG count = GetUnitCount();
  // MAXULONG marks that no streaming terminal is set, and then the loop does not run. The id
  // counts only while a unit with that id is still listed.
  for (ULONG i = 0; i < count && m_StreamingTerminal != MAXULONG; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(GetUnit(i, &unit)) && unit != nullptr && unit->GetUnitId() == m_StreamingTerminal) {
      *unitId = m_StreamingTerminal;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}

NTSTATUS CStreamEngine::GetUnit(ULONG index, UnitInterface** unit) {
  if (m_Units == nullptr) return STATUS_UNSUCCESSFUL;
  if (unit == nullptr || index >= m_Units->GetCount()) return STATUS_INVALID_PARAMETER;
  return m_Units->GetAt(static_cast<LONG>(index), unit) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CStreamEngine::SetMiniportCreate(PFN_CREATE_MINIPORT_WAVERT create, const GUID* classId) {
  PAGED_CODE();
  // Both values are needed by InstallWaveSubdevice; the class id is copied.
  if (create == nullptr || classId == nullptr) return STATUS_NO_SUCH_DEVICE;
  m_MiniportCreate = create;
  m_MiniportClassId = *classId;
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::AttachMiniport(PUNKNOWN topologyPort, PUNKNOWN topologyMiniport) {
  PAGED_CODE();
  if (topologyPort == nullptr || topologyMiniport == nullptr) return STATUS_NO_SUCH_DEVICE;
  // The new port is referenced before the old one is released, so attaching the port already held
  // keeps it alive.
  topologyPort->AddRef();
  ReleaseInterface(m_TopologyPort);
  m_TopologyPort = topologyPort;
  PVOID subdevice = nullptr;
  // The status returned is that of this query.
  NTSTATUS status = topologyMiniport->QueryInterface(IID_SubdeviceInterface, &subdevice);
  m_TopologySubdevice = static_cast<SubdeviceInterface*>(subdevice);
  // Kept without a reference: the topology miniport outlives the engine's registration.
  if (m_TopologySubdevice != nullptr) m_TopologySubdevice->Release();
  return status;
}

NTSTATUS CStreamEngine::ValidateFormat(WAVEFORMATEXTENSIBLE* format) {
  PAGED_CODE();
  if (format == nullptr) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_EngineMutex);
  // With no formats, nothing can match.
  if (m_Formats == nullptr || m_Formats->IsEmpty()) return STATUS_NO_MATCH;
  const bool extensible = format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  if (extensible && format->Format.cbSize > kMaxFormatExtraBytes) return STATUS_NO_MATCH;
  // Extensible formats compare byte for byte over the header and their extra bytes; an extra size
  // beyond kMaxFormatExtraBytes never matches.
  const ULONG compareBytes = kFormatHeaderBytes + (extensible ? format->Format.cbSize : 0);

  ListNode* position = m_Formats->GetHeadPosition();
  WAVEFORMATEXTENSIBLE* record = nullptr;
  while (m_Formats->GetNext(&position, &record)) {
    if (extensible) {
      if (RtlEqualMemory(record, format, compareBytes)) return STATUS_SUCCESS;
      continue;
    }
    const WAVEFORMATEX& r = record->Format;
    // Plain formats match on channels, rate and bits, with the caller's tag compared against the
    // record's subformat tag.
    if (r.nChannels == format->Format.nChannels && r.nSamplesPerSec == format->Format.nSamplesPerSec &&
        r.wBitsPerSample == format->Format.wBitsPerSample && SubFormatTag(*record) == format->Format.wFormatTag) {
      const USHORT tag = format->Format.wFormatTag;
      // The first 16 bytes are WAVEFORMATEX without cbSize. The caller gets the record's byte rate
      // and block alignment, keeps its own tag, and is marked as having no extra bytes.
      RtlCopyMemory(format, record, 16);
      format->Format.wFormatTag = tag;
      format->Format.cbSize = 0;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NO_MATCH;
}

NTSTATUS CStreamEngine::RegisterEngineCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) {
  PAGED_CODE();
  if (function == nullptr || registration == nullptr || m_EngineCallbackObject == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *registration = ExRegisterCallback(m_EngineCallbackObject, function, context);
  return *registration != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS CStreamEngine::UnregisterEngineCallback(PVOID registration) {
  PAGED_CODE();
  // A null registration is accepted and ignored.
  if (registration != nullptr) ExUnregisterCallback(registration);
  return STATUS_SUCCESS;
}

// ---- units and formats ----

NTSTATUS CStreamEngine::InsertUnit(UnitInterface* unit) {
  PAGED_CODE();
  if (unit == nullptr || m_Units == nullptr) return STATUS_INVALID_PARAMETER;
  // A unit whose id is already listed is not added again, and the call still succeeds.
  const ULONG id = unit->GetUnitId();
  ListNode* position = m_Units->GetHeadPosition();
  UnitInterface* present = nullptr;
  while (m_Units->GetNext(&position, &present)) {
    if (present->GetUnitId() == id) return STATUS_SUCCESS;
  }
  // The list holds its own reference, which is given back when the node cannot be added.
  unit->AddRef();
  if (m_Units->AddTail(unit) == nullptr) {
    unit->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A unit that is also a DSP unit joins the DSP list too; a failure there does not fail the
  // insertion.
  if (auto* dsp = QueryUnit<DspUnitInterface>(unit, IID_DspUnitInterface)) {
    InsertDspUnit(dsp);
    dsp->Release();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::InsertDspUnit(DspUnitInterface* dspUnit) {
  PAGED_CODE();
  if (dspUnit == nullptr || m_DspUnits == nullptr) return STATUS_INVALID_PARAMETER;
  // There is no duplicate check here: inserting the same unit twice lists it twice, each time with
  // its own reference.
  dspUnit->AddRef();
  if (m_DspUnits->AddTail(dspUnit) == nullptr) {
    dspUnit->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::InsertFormat(const WAVEFORMATEXTENSIBLE* format) {
  PAGED_CODE();
  if (format == nullptr || m_Formats == nullptr || m_StereoFormats == nullptr) return STATUS_INVALID_PARAMETER;
  // Refused formats are traced and not stored.
  if (!IsStreamableFormat(*format)) {
    CoreTrace(TRACE_LEVEL_INFORMATION, "CStreamEngine::InsertFormat: refused %u channels, align %u",
              format->Format.nChannels, format->Format.nBlockAlign);
    return STATUS_INVALID_PARAMETER;
  }
  auto* record = static_cast<WAVEFORMATEXTENSIBLE*>(AllocateZeroedPool(sizeof(*format), NonPagedPoolNx, kTagStre));
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *record = *format;
  if (m_Formats->AddTail(record) == nullptr) {
    FreeTaggedPool(record);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Two-channel formats get a second, separate record in m_StereoFormats, so each list frees its
  // own blocks.
  if (format->Format.nChannels != 2) return STATUS_SUCCESS;
  auto* stereo = static_cast<WAVEFORMATEXTENSIBLE*>(AllocateZeroedPool(sizeof(*format), NonPagedPoolNx, kTagStre));
  // When the stereo copy fails, the record in m_Formats stays even though the call reports
  // STATUS_INSUFFICIENT_RESOURCES.
  if (stereo == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *stereo = *format;
  if (m_StereoFormats->AddTail(stereo) == nullptr) {
    FreeTaggedPool(stereo);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void CStreamEngine::RemoveFormats(bool (*matches)(const WAVEFORMATEXTENSIBLE& format)) {
  PAGED_CODE();
  // The predicate is applied to both lists, and each matching record is freed from the list that
  // holds it.
  for (CObjectList* list : {m_Formats, m_StereoFormats}) {
    ListNode* position = list != nullptr ? list->GetHeadPosition() : nullptr;
    while (position != nullptr) {
      ListNode* current = position;
      WAVEFORMATEXTENSIBLE* record = nullptr;
      // The position moves past the node before RemoveAt, so removing the node does not break the
      // walk.
      list->GetNext(&position, &record);
      if (matches(*record)) {
        list->RemoveAt(current);
        FreeTaggedPool(record);
      }
    }
  }
}

NTSTATUS CStreamEngine::InitBuffers() {
  PAGED_CODE();
  // Repeated calls allocate only what is still missing.
  if (m_FloatScratch == nullptr) {
    m_FloatScratch = static_cast<float*>(AllocateZeroedPool(kEngineScratchBytes, NonPagedPoolNx, kTagStre));
  }
  if (m_ChannelBuffers == nullptr) {
    m_ChannelBuffers =
        static_cast<float**>(AllocateZeroedPool(kEngineMaxChannels * sizeof(float*), NonPagedPoolNx, kTagStre));
  }
  if (m_ChannelBuffers == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG present = 0;
  for (ULONG c = 0; c < kEngineMaxChannels; ++c) {
    if (m_ChannelBuffers[c] == nullptr) {
      m_ChannelBuffers[c] = static_cast<float*>(AllocateZeroedPool(kEngineChannelBytes, NonPagedPoolNx, kTagStre));
    }
    if (m_ChannelBuffers[c] != nullptr) ++present;
  }
  // Succeeds only when all kEngineMaxChannels channel buffers exist.
  return present == kEngineMaxChannels ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// ---- jacks and the wave subdevice ----

BOOLEAN CStreamEngine::TerminalPlugged(TerminalInterface* terminal) {
  ULONG jackCount = 0;
  if (!NT_SUCCESS(terminal->GetJackCount(&jackCount, 0))) return FALSE;
  // A terminal with no jacks counts as plugged; one whose jack count cannot be read does not.
  if (jackCount == 0) return TRUE;
  // The size is computed in 64 bits and refused above MAXULONG, so a huge count cannot wrap the
  // allocation size.
  const ULONGLONG bytes = static_cast<ULONGLONG>(jackCount) * sizeof(JackDescriptionRecord);
  if (bytes > MAXULONG) return FALSE;
  auto* jacks =
      static_cast<JackDescriptionRecord*>(AllocateZeroedPool(static_cast<SIZE_T>(bytes), PagedPool, kTagStre));
  if (jacks == nullptr) return FALSE;
  BOOLEAN plugged = FALSE;
  if (NT_SUCCESS(terminal->GetJackDescription(static_cast<ULONG>(bytes), jacks, 0))) {
    // Any jack whose low byte of IsConnected is non-zero makes the terminal count as plugged.
    for (ULONG j = 0; j < jackCount && !plugged; ++j) plugged = (jacks[j].IsConnected & 0xFF) != 0;
  }
  FreeTaggedPool(jacks);
  return plugged;
}

// A capture path whose only input is a streaming terminal (the playback's, looped back) has no
// jack that could be unplugged.
BOOLEAN CStreamEngine::JackPluged() {
  PAGED_CODE();
  // Only output terminals count for render, and only input terminals for capture.
  const ULONG wanted = m_Direction == kEngineDirectionRender ? kUnitOutputTerminal : kUnitInputTerminal;
  const ULONG count = GetUnitCount();
  ULONG streaming = 0;
  ULONG jacked = 0;
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (!m_Units->GetAt(static_cast<LONG>(i), &unit) || unit->GetUnitType() != wanted) continue;
    auto* terminal = QueryUnit<TerminalInterface>(unit, IID_TerminalInterface);
    if (terminal == nullptr) continue;
    ULONG index = kTerminalStream;
    const BOOLEAN read = NT_SUCCESS(terminal->GetTerminalTypeCurrentValue(&index));
    // A streaming terminal is never tested for jacks. A terminal whose type cannot be read is
    // counted as jacked below.
    const BOOLEAN plugged = read && index != kTerminalStream && TerminalPlugged(terminal);
    terminal->Release();
    // The first plugged jack terminal decides.
    if (plugged) return TRUE;
    if (read && index == kTerminalStream) {
      ++streaming;
    } else {
      ++jacked;
    }
  }
  // Render never reports plugged without a plugged jack. Capture does when every terminal seen is
  // a streaming one. No terminal at all gives FALSE.
  return m_Direction == kEngineDirectionCapture && streaming != 0 && jacked == 0;
}

NTSTATUS CStreamEngine::InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  PAGED_CODE();
  if (adapter == nullptr) return STATUS_INVALID_PARAMETER;
  PVOID halPointer = nullptr;
  NTSTATUS status = adapter->QueryInterface(IID_AudioHalInterface, &halPointer);
  if (!NT_SUCCESS(status)) return status;
  auto* hal = static_cast<AudioHalInterface*>(halPointer);

  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  SubdeviceInterface* waveSubdevice = nullptr;
  ULONG engineIndex = 0;
  status = STATUS_UNSUCCESSFUL;
  // Finds this engine's index in the HAL's list, which is passed to the miniport's create
  // function. If the engine is not found, the status stays STATUS_UNSUCCESSFUL.
  const ULONG engines = hal->GetStreamEngineCount();
  for (ULONG i = 0; i < engines; ++i) {
    StreamEngineBaseInterface* engine = nullptr;
    if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine))) break;
    if (engine == static_cast<StreamEngineBaseInterface*>(this)) {
      engineIndex = i;
      status = STATUS_SUCCESS;
      break;
    }
  }
  // Each step runs only if every earlier one succeeded, and the first failure's status is
  // returned.
  if (NT_SUCCESS(status)) status = PcNewPort(&port, m_MiniportClassId);
  if (NT_SUCCESS(status) && m_MiniportCreate == nullptr) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) status = m_MiniportCreate(&miniport, m_MiniportClassId, nullptr, NonPagedPoolNx, engineIndex);
  if (NT_SUCCESS(status)) status = port->Init(deviceObject, irp, miniport, adapter, nullptr);
  if (NT_SUCCESS(status)) {
    PVOID subdevice = nullptr;
    status = miniport->QueryInterface(IID_SubdeviceInterface, &subdevice);
    waveSubdevice = static_cast<SubdeviceInterface*>(subdevice);
  }
  ULONG pin = MAXULONG;  // set by the wave filter's lookup, which fails without a streaming terminal
  // The topology lookup receives the pin the wave lookup produced, and the value left after both
  // becomes m_TopologyPin.
  if (NT_SUCCESS(status)) status = waveSubdevice->ResolveConnection(&pin);
  if (NT_SUCCESS(status))
    status = m_TopologySubdevice != nullptr ? m_TopologySubdevice->ResolveConnection(&pin) : STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status))
    status = PcRegisterSubdevice(deviceObject, const_cast<PWSTR>(waveSubdevice->GetSubdeviceName()), port);
  // On success m_WavePort takes its own reference. Either way, the local references from
  // PcNewPort, the miniport creation and the queries are dropped below.
  if (NT_SUCCESS(status)) {
    port->AddRef();
    m_WavePort = port;
    m_TopologyPin = pin;
  } else {
    CoreTrace(TRACE_LEVEL_ERROR, "CStreamEngine::InstallWaveSubdevice: engine %u status 0x%08X", m_EngineId, status);
  }
  ReleaseInterface(waveSubdevice);
  ReleaseInterface(miniport);
  ReleaseInterface(port);
  // Balances the QueryInterface that obtained the HAL.
  hal->Release();
  return status;
}

NTSTATUS CStreamEngine::RegisterConnection(PDEVICE_OBJECT deviceObject) {
  // Render connects the wave pin to the topology pin; capture connects them the other way round.
  if (m_Direction == kEngineDirectionRender) {
    return PcRegisterPhysicalConnection(deviceObject, m_WavePort, kWavePin, m_TopologyPort, m_TopologyPin);
  }
  return PcRegisterPhysicalConnection(deviceObject, m_TopologyPort, m_TopologyPin, m_WavePort, kWavePin);
}

NTSTATUS CStreamEngine::UpdateMiniport(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
  PAGED_CODE();
  if (m_MiniportCreate == nullptr) return STATUS_UNSUCCESSFUL;
  // Installs and connects the wave subdevice when a jack is plugged and none is installed. Removes
  // it when nothing is plugged and one is installed. Otherwise does nothing.
  const BOOLEAN plugged = JackPluged();
  if (plugged && m_WavePort == nullptr) {
    NTSTATUS status = InstallWaveSubdevice(deviceObject, irp, adapter);
    if (!NT_SUCCESS(status)) return status;
    status = RegisterConnection(deviceObject);
    if (!NT_SUCCESS(status)) {
      // Without its connection the subdevice would be unreachable and unremovable later.
      CoreTrace(TRACE_LEVEL_ERROR, "CStreamEngine::UpdateMiniport: connection failed 0x%08X", status);
      PVOID unregister = nullptr;
      if (NT_SUCCESS(m_WavePort->QueryInterface(IID_IUnregisterSubdevice, &unregister))) {
        static_cast<IUnregisterSubdevice*>(unregister)->UnregisterSubdevice(deviceObject, m_WavePort);
        static_cast<IUnregisterSubdevice*>(unregister)->Release();
      }
      // m_WavePort is null again, so the next plugged update attempts the installation once more.
      ReleaseInterface(m_WavePort);
    }
    return status;
  }
  if (!plugged && m_WavePort != nullptr) return UnregisterWaveSubdevice(deviceObject);
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::UnregisterWaveSubdevice(PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  // The physical connection is removed through the port that was its source in RegisterConnection.
  PUNKNOWN connectionOwner = m_Direction == kEngineDirectionRender ? m_WavePort : m_TopologyPort;
  if (connectionOwner == nullptr) return STATUS_UNSUCCESSFUL;
  PVOID connectionPointer = nullptr;
  PVOID subdevicePointer = nullptr;
  NTSTATUS status = connectionOwner->QueryInterface(IID_IUnregisterPhysicalConnection, &connectionPointer);
  // The callers in this file call this only when m_WavePort is set.
  if (NT_SUCCESS(status)) status = m_WavePort->QueryInterface(IID_IUnregisterSubdevice, &subdevicePointer);
  auto* connection = static_cast<IUnregisterPhysicalConnection*>(connectionPointer);
  auto* subdevice = static_cast<IUnregisterSubdevice*>(subdevicePointer);
  if (NT_SUCCESS(status)) {
    status = m_Direction == kEngineDirectionRender
                 ? connection->UnregisterPhysicalConnection(deviceObject, m_WavePort, kWavePin, m_TopologyPort,
                                                            m_TopologyPin)
                 : connection->UnregisterPhysicalConnection(deviceObject, m_TopologyPort, m_TopologyPin, m_WavePort,
                                                            kWavePin);
  }
  // The subdevice is removed only after its connection. m_WavePort is released only when both
  // steps succeed, so a failure leaves it in place for another attempt.
  if (NT_SUCCESS(status)) status = subdevice->UnregisterSubdevice(deviceObject, m_WavePort);
  if (NT_SUCCESS(status)) ReleaseInterface(m_WavePort);
  ReleaseInterface(connection);
  ReleaseInterface(subdevice);
  return status;
}

NTSTATUS CStreamEngine::UnregisterMiniport(PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  return m_WavePort != nullptr ? UnregisterWaveSubdevice(deviceObject) : STATUS_SUCCESS;
}

// ---- client lists ----

NTSTATUS CStreamEngine::AddRegisteredStream(StreamClientRecord* record) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  // Registered clients are appended in arrival order, unlike the sorted acquired and running
  // lists.
  const bool added = m_RegisteredClients != nullptr && m_RegisteredClients->AddTail(record) != nullptr;
  KeReleaseSpinLock(&m_EngineLock, irql);
  return added ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

StreamClientRecord* CStreamEngine::FindRegisteredStream(PVOID id) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  // Only the lookup runs under the lock; the record stays in the list and no reference is taken on
  // it.
  StreamClientRecord* record = FindById(m_RegisteredClients, id, nullptr);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

StreamClientRecord* CStreamEngine::FindAcquiredStream(PVOID id) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = FindById(m_AcquiredStreams, id, nullptr);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

StreamClientRecord* CStreamEngine::FindRunningStream(PVOID id) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = FindById(m_RunningStreams, id, nullptr);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

namespace {

// The caller holds m_EngineLock. The record is unlinked but not freed and is returned to the
// caller, or null when the id is absent.
StreamClientRecord* UnlinkById(CObjectList* list, PVOID id) {
  ListNode* node = nullptr;
  StreamClientRecord* record = FindById(list, id, &node);
  if (record != nullptr) list->RemoveAt(node);
  return record;
}

// Frees only the list nodes; the records they point to are left untouched.
void DropNodes(CObjectList& list) {
  PVOID payload = nullptr;
  while (list.RemoveHead(&payload)) {}
}

// Sorted by descending ClientType; one record per type (one WaveRT pin, one ASIO owner). The
// new order is built in fresh nodes first, so a failed node allocation leaves the list as it was.
NTSTATUS InsertSorted(CObjectList* list, StreamClientRecord* record) {
  if (list == nullptr || record == nullptr) return STATUS_INVALID_PARAMETER;
  ListNode* position = list->GetHeadPosition();
  StreamClientRecord* present = nullptr;
  while (list->GetNext(&position, &present)) {
    // A second record with the same ClientType is refused with STATUS_INVALID_PARAMETER.
    if (present->ClientType == record->ClientType) return STATUS_INVALID_PARAMETER;
  }
  CObjectList rebuilt;
  rebuilt.Init();
  bool inserted = false;
  bool ok = true;
  position = list->GetHeadPosition();
  while (ok && list->GetNext(&position, &present)) {
    // The new record goes before the first one with a lower type. Example: types 5, 3 with a new 4
    // give 5, 4, 3; a new 6 comes first; a new 1 is appended after the loop.
    if (!inserted && present->ClientType < record->ClientType) {
      ok = rebuilt.AddTail(record) != nullptr;
      inserted = true;
    }
    if (ok) ok = rebuilt.AddTail(present) != nullptr;
  }
  if (ok && !inserted) ok = rebuilt.AddTail(record) != nullptr;
  if (!ok) {
    DropNodes(rebuilt);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The list takes the new order only once it is complete, and the nodes of the old order are then
  // dropped.
  CObjectList old = *list;
  *list = rebuilt;
  DropNodes(old);
  return STATUS_SUCCESS;
}

}  // namespace

StreamClientRecord* CStreamEngine::RemoveRegisteredStream(PVOID id) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = UnlinkById(m_RegisteredClients, id);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

StreamClientRecord* CStreamEngine::RemoveAcquiredStream(PVOID id) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = UnlinkById(m_AcquiredStreams, id);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

StreamClientRecord* CStreamEngine::RemoveRunningStream(PVOID id) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = UnlinkById(m_RunningStreams, id);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

NTSTATUS CStreamEngine::InsertAcquiredStream(StreamClientRecord* record) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  // Kept sorted so that GetHeadOfAcquiredStream returns the record with the highest ClientType.
  NTSTATUS status = InsertSorted(m_AcquiredStreams, record);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return status;
}

NTSTATUS CStreamEngine::InsertRunningStream(StreamClientRecord* record) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  NTSTATUS status = InsertSorted(m_RunningStreams, record);
  KeReleaseSpinLock(&m_EngineLock, irql);
  return status;
}

StreamClientRecord* CStreamEngine::GetHeadOfAcquiredStream() {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = nullptr;
  // The head is the record with the highest ClientType; null for an empty or missing list.
  if (m_AcquiredStreams == nullptr || !m_AcquiredStreams->GetAt(0, &record)) record = nullptr;
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

StreamClientRecord* CStreamEngine::GetHeadOfRunningStream() {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  StreamClientRecord* record = nullptr;
  if (m_RunningStreams == nullptr || !m_RunningStreams->GetAt(0, &record)) record = nullptr;
  KeReleaseSpinLock(&m_EngineLock, irql);
  return record;
}

NTSTATUS CStreamEngine::AddProcessObject(BOOLEAN listB, StreamProcessorInterface* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  // The reference the list will hold is taken before the lock and, on failure, given back after
  // it, so AddRef and Release never run under the spin lock.
  object->AddRef();
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  CObjectList* list = listB ? m_ProcessListB : m_ProcessListA;
  // A null list, as after the destructor has taken it, fails the same way as a failed allocation.
  const bool added = list != nullptr && list->AddTail(object) != nullptr;
  KeReleaseSpinLock(&m_EngineLock, irql);
  if (!added) {
    object->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CStreamEngine::RemoveProcessObject(BOOLEAN listB, StreamProcessorInterface* object) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_EngineLock);
  CObjectList* list = listB ? m_ProcessListB : m_ProcessListA;
  bool found = false;
  ListNode* position = list != nullptr ? list->GetHeadPosition() : nullptr;
  // Only the first matching node is removed.
  while (position != nullptr && !found) {
    ListNode* current = position;
    StreamProcessorInterface* present = nullptr;
    list->GetNext(&position, &present);
    if (present == object) {
      list->RemoveAt(current);
      found = true;
    }
  }
  KeReleaseSpinLock(&m_EngineLock, irql);
  if (!found) return STATUS_UNSUCCESSFUL;
  // Drops the list's reference after the lock is released; an object that was not found keeps its
  // references.
  object->Release();
  return STATUS_SUCCESS;
}
