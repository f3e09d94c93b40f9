/*
 * Publishes one WaveRT filter per stream engine and creates its single stream. Init takes the
 * adapter's HAL, asks it for the engine at m_EngineIndex, references the device object, and then
 * builds the data ranges, the filter description and the subdevice name from what the engine
 * reports; any failure undoes all of that. DataRangeIntersection and NewStream check client
 * formats against the engine's own format list. Streams count themselves through
 * StreamCounterEnter and StreamCounterLeave, and the destructor waits on m_NoStreamEvent until
 * that count is back at zero before it releases anything a stream could still reach.
 */
#include "miniport/MiniportWaveRT.h"

#include "interfaces/AdapterExtension.h"
#include "miniport/MiniWaveRTStream.h"
#include "miniport/MiniportHelpers.h"
#include "interfaces/StreamEngineInterface.h"
#include "miniport/topo_tables.h"
#include "miniport/wavert_tables.h"

using namespace miniport;

namespace {

// Size of each name buffer: 51 WCHARs, including the one BuildName forces to zero.
constexpr ULONG kNameBufferBytes = 102;
// Byte limit given to the formatter, so the subdevice name holds at most 48 characters plus its
// terminator.
constexpr ULONG kNameLimitBytes = 98;
constexpr ULONG kDeviceInfoBytes = 32;
// Exactly the two parts of IntersectionResult; the static_assert below ties them together.
constexpr ULONG kIntersectionBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
// A KSATTRIBUTE header (Size, Flags and the attribute GUID, 24 bytes) followed by the 16-byte mode
// GUID.
constexpr ULONG kModeAttributeBytes = 40;

bool IsWildcard(const GUID& specifier) {
  static constexpr GUID kWildcard = {};
  return IsEqualGUIDAligned(specifier, kWildcard);
}

// Rounds up to the 8-byte boundary that KS attribute lists use: 33 becomes 40, and 40 stays 40.
ULONG RoundUp8(ULONG value) { return (value + 7) & ~ULONG(7); }

// The result of an intersection: a data format header followed by the extensible format.
struct IntersectionResult {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormat;
};
// With no padding between or after the members, copying kIntersectionBytes covers both parts and
// nothing more.
static_assert(sizeof(IntersectionResult) == kIntersectionBytes);

}  // namespace

// The class id is ignored. The caller gets the IMiniportWaveRT face with one reference.
NTSTATUS CreateMiniportWaveRT(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType,
                              ULONG engineIndex) {
  PAGED_CODE();
  return CreateMiniport<CMiniportWaveRT, IMiniportWaveRT>(unknown, poolType, kTagWaveRT, outerUnknown, engineIndex);
}

CMiniportWaveRT::CMiniportWaveRT(PUNKNOWN outerUnknown, ULONG engineIndex)
    : CUnknown(outerUnknown), m_EngineIndex(engineIndex) {
  // Starts signaled, so a miniport that never had a stream is destroyed without waiting.
  KeInitializeEvent(&m_NoStreamEvent, NotificationEvent, TRUE);
}

CMiniportWaveRT::~CMiniportWaveRT() {
  PAGED_CODE();
  // A stream keeps a plain pointer to its miniport: wait until the last one is gone, holding the
  // adapter's device mutex so the adapter's registration work waits with it.
  PRKMUTEX deviceMutex =
      m_AdapterDevice != nullptr ? &GetAdapterExtension(m_AdapterDevice)->AdapterDeviceMutex : nullptr;
  if (deviceMutex != nullptr) KeWaitForSingleObject(deviceMutex, Executive, KernelMode, FALSE, nullptr);
  KeWaitForSingleObject(&m_NoStreamEvent, Executive, KernelMode, FALSE, nullptr);
  // The mutex is released before the device object is dereferenced, because the mutex lives in
  // that device's extension.
  ReleaseAndClear(m_Port);
  FreeDescription();
  ReleaseAndClear(m_Engine);
  ReleaseAndClear(m_Hal);
  FreeAndClear(m_SubdeviceName);
  if (deviceMutex != nullptr) KeReleaseMutex(deviceMutex, FALSE);
  ReleaseAdapterDevice();
}

// The device object, and with it the adapter's extension, stays until the destructor is done,
// also when the device was removed while a client held the filter.
void CMiniportWaveRT::HoldAdapterDevice() {
  // With no HAL there is no device to hold, and ReleaseAdapterDevice then does nothing.
  m_AdapterDevice = m_Hal != nullptr ? m_Hal->GetDeviceObject() : nullptr;
  if (m_AdapterDevice != nullptr) ObReferenceObject(m_AdapterDevice);
}

void CMiniportWaveRT::ReleaseAdapterDevice() {
  if (m_AdapterDevice != nullptr) ObDereferenceObject(m_AdapterDevice);
  m_AdapterDevice = nullptr;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  PAGED_CODE();
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // IUnknown and IMiniport both map to the IMiniportWaveRT face. Every interface handed out gets
  // its own AddRef below.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportWaveRT)) {
    *object = static_cast<IMiniportWaveRT*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IMiniportAudioSignalProcessing)) {
    *object = static_cast<IMiniportAudioSignalProcessing*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_SubdeviceInterface)) {
    *object = static_cast<SubdeviceInterface*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IPowerNotify)) {
    *object = static_cast<IPowerNotify*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTWAVERT port) {
  PAGED_CODE();
  if (port == nullptr || unknownAdapter == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  m_Port = port;
  m_Port->AddRef();
  // Power states are kept as 1..4 for D0..D3, so 1 means the device starts in D0.
  m_DevicePowerState = 1;

  NTSTATUS status = unknownAdapter->QueryInterface(IID_AudioHalInterface, reinterpret_cast<PVOID*>(&m_Hal));
  if (NT_SUCCESS(status)) {
    // A call that succeeds but returns no engine still counts as a failure. On any failure the
    // pointer is cleared, so cleanup does not release a reference that was never taken.
    status = m_Hal->GetStreamEngine(m_EngineIndex, &m_Engine);
    if (NT_SUCCESS(status) && m_Engine == nullptr) {
      status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
      m_Engine->AddRef();
    } else {
      m_Engine = nullptr;
    }
  }
  if (NT_SUCCESS(status)) {
    // The device object is held before the builders run, so ReleaseAdapterDevice in the failure
    // path below always matches this reference.
    HoldAdapterDevice();
    status = BuildWaveDataRanges();
  }
  if (NT_SUCCESS(status)) {
    status = BuildWaveDescription();
  }
  if (NT_SUCCESS(status)) {
    status = BuildName();
  }
  // Every helper clears its pointer, so the destructor's repeated frees and releases find nothing
  // left to free twice.
  if (!NT_SUCCESS(status)) {
    MINIPORT_TRACE(TRACE_LEVEL_ERROR, "CMiniportWaveRT::Init engine %u failed 0x%08X", m_EngineIndex, status);
    FreeDescription();
    FreeAndClear(m_SubdeviceName);
    ReleaseAndClear(m_Engine);
    ReleaseAdapterDevice();
    ReleaseAndClear(m_Hal);
    ReleaseAndClear(m_Port);
  }
  return status;
}

// Engine type 0 is render and any other value is capture. Only valid while m_Engine is held.
bool CMiniportWaveRT::IsCapture() const { return m_Engine->GetType() != 0; }

// One range per distinct sub-format, widened over the engine's formats of that sub-format.
NTSTATUS CMiniportWaveRT::BuildWaveDataRanges() {
  PAGED_CODE();
  const ULONG formatCount = m_Engine->GetNumOfSupportFormat();
  // An engine with no formats is rejected, since it would leave the streaming pin with nothing to
  // offer.
  if (formatCount == 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Scratch array sized for the worst case of one range per format; only the used part is copied
  // out later.
  auto* ranges = AllocateZeroed<KSDATARANGE_AUDIO>(PagedPool, formatCount, kTagWaveRT);
  if (ranges == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = STATUS_SUCCESS;
  ULONG rangeCount = 0;
  for (ULONG i = 0; i < formatCount; ++i) {
    WAVEFORMATEXTENSIBLE format = {};
    status = m_Engine->GetSupportFormat(i, &format);
    if (!NT_SUCCESS(status)) {
      break;
    }
    // Formats with AsioVendorSubFormat get no data range at all.
    if (IsEqualGUIDAligned(format.SubFormat, AsioVendorSubFormat)) {
      continue;
    }
    const ULONG bits = format.Samples.wValidBitsPerSample;
    const ULONG rate = format.Format.nSamplesPerSec;
    KSDATARANGE_AUDIO* range = nullptr;
    for (ULONG r = 0; r < rangeCount && range == nullptr; ++r) {
      if (IsEqualGUIDAligned(ranges[r].DataRange.SubFormat, format.SubFormat)) {
        range = &ranges[r];
      }
    }
    // The first format of a sub-format starts its range with every minimum equal to its maximum.
    if (range == nullptr) {
      range = &ranges[rangeCount++];
      range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
      range->DataRange.Flags = KSDATARANGE_ATTRIBUTES;
      range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
      range->DataRange.SubFormat = format.SubFormat;
      range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
      range->MaximumChannels = format.Format.nChannels;
      range->MinimumBitsPerSample = range->MaximumBitsPerSample = bits;
      range->MinimumSampleFrequency = range->MaximumSampleFrequency = rate;
      continue;
    }
    // Example: PCM 16-bit at 44100 Hz and PCM 24-bit at 48000 Hz give one PCM range of 16..24 bits
    // and 44100..48000 Hz.
    range->MaximumSampleFrequency = max(range->MaximumSampleFrequency, rate);
    range->MinimumSampleFrequency = min(range->MinimumSampleFrequency, rate);
    range->MaximumBitsPerSample = max(range->MaximumBitsPerSample, bits);
    range->MinimumBitsPerSample = min(range->MinimumBitsPerSample, bits);
    range->MaximumChannels = max(range->MaximumChannels, ULONG(format.Format.nChannels));
  }
  // If every format was skipped, the call still succeeds, but with no ranges and a pointer count
  // of 0.
  if (NT_SUCCESS(status) && rangeCount != 0) {
    m_DataRanges = AllocateZeroed<KSDATARANGE_AUDIO>(PagedPool, rangeCount, kTagWaveRT);
    // Two entries per range. KSDATARANGE_ATTRIBUTES tells KS that each range is followed by the
    // attribute list in the next slot.
    m_DataRangePointers = AllocateZeroed<PKSDATARANGE>(PagedPool, 2 * rangeCount, kTagWaveRT);
    if (m_DataRanges == nullptr || m_DataRangePointers == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (NT_SUCCESS(status) && rangeCount != 0) {
    RtlCopyMemory(m_DataRanges, ranges, rangeCount * sizeof(KSDATARANGE_AUDIO));
    for (ULONG r = 0; r < rangeCount; ++r) {
      m_DataRangePointers[2 * r] = &m_DataRanges[r].DataRange;
      m_DataRangePointers[2 * r + 1] =
          reinterpret_cast<PKSDATARANGE>(const_cast<KSATTRIBUTE_LIST*>(&wavert::kSignalProcessingAttributes));
    }
    m_DataRangePointerCount = 2 * rangeCount;
  }
  // The scratch array is freed on every path. On failure, ranges already allocated stay in the
  // members until FreeDescription runs.
  FreeAndClear(ranges);
  return status;
}

NTSTATUS CMiniportWaveRT::BuildWaveDescription() {
  PAGED_CODE();
  m_FilterDescription = AllocateZeroed<PCFILTER_DESCRIPTOR>(PagedPool, 1, kTagWaveRT);
  m_Pins = AllocateZeroed<PCPIN_DESCRIPTOR>(PagedPool, 2, kTagWaveRT);
  m_Node = AllocateZeroed<PCNODE_DESCRIPTOR>(PagedPool, 1, kTagWaveRT);
  m_Connections = AllocateZeroed<PCCONNECTION_DESCRIPTOR>(PagedPool, 2, kTagWaveRT);
  if (m_FilterDescription == nullptr || m_Pins == nullptr || m_Node == nullptr || m_Connections == nullptr) {
    // Partial allocations stay in the members, and Init's failure path frees them.
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const bool capture = IsCapture();

  PCPIN_DESCRIPTOR& streaming = m_Pins[kWavePinStreaming];
  // Only one streaming pin instance may exist across all filters, matching NewStream's
  // single-stream check.
  streaming.MaxGlobalInstanceCount = 1;
  streaming.MaxFilterInstanceCount = 1;
  streaming.MinFilterInstanceCount = 0;
  streaming.KsPinDescriptor.DataRangesCount = m_DataRangePointerCount;
  streaming.KsPinDescriptor.DataRanges = m_DataRangePointers;
  // A capture engine's streaming pin hands data out to the client, and a render engine's takes it
  // in. The bridge pin below uses the opposite direction.
  streaming.KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
  streaming.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
  streaming.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

  PCPIN_DESCRIPTOR& bridge = m_Pins[kWavePinBridge];
  bridge.KsPinDescriptor.DataRangesCount = 1;
  bridge.KsPinDescriptor.DataRanges = topo::kAnalogRanges;
  bridge.KsPinDescriptor.DataFlow = capture ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  bridge.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_NONE;
  bridge.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;

  // An engine that reports terminal type index 3 is published as an S/PDIF interface node instead
  // of a DAC.
  constexpr ULONG kSpdifTerminalType = 3;
  m_Node->Type = capture                                                  ? &KSNODETYPE_ADC
                 : m_Engine->GetTerminalTypeIndex() == kSpdifTerminalType ? &KSNODETYPE_SPDIF_INTERFACE
                                                                          : &KSNODETYPE_DAC;

  // Two connections, copied so the description owns its table.
  RtlCopyMemory(m_Connections, capture ? wavert::kCaptureConnections : wavert::kRenderConnections,
                2 * sizeof(PCCONNECTION_DESCRIPTOR));

  m_FilterDescription->Version = 0;
  m_FilterDescription->AutomationTable = &wavert::WaveFilterAutomation;
  m_FilterDescription->PinSize = sizeof(PCPIN_DESCRIPTOR);
  m_FilterDescription->PinCount = 2;
  m_FilterDescription->Pins = m_Pins;
  m_FilterDescription->NodeSize = sizeof(PCNODE_DESCRIPTOR);
  m_FilterDescription->NodeCount = 1;
  m_FilterDescription->Nodes = m_Node;
  m_FilterDescription->ConnectionCount = 2;
  m_FilterDescription->Connections = m_Connections;
  m_FilterDescription->CategoryCount = 4;
  m_FilterDescription->Categories = capture ? wavert::kCaptureCategories : wavert::kRenderCategories;
  return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveRT::BuildName() {
  PAGED_CODE();
  m_SubdeviceName = AllocateZeroed<WCHAR>(PagedPool, kNameBufferBytes / sizeof(WCHAR), kTagWaveRT);
  WCHAR* engineName = AllocateZeroed<WCHAR>(PagedPool, kNameBufferBytes / sizeof(WCHAR), kTagWaveRT);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (m_SubdeviceName != nullptr && engineName != nullptr) {
    status = m_Engine->GetName(engineName);
    if (NT_SUCCESS(status)) {
      // Terminates the buffer even if the engine filled all 51 WCHARs.
      engineName[kNameBufferBytes / sizeof(WCHAR) - 1] = 0;
      // A name cut at the limit is still a usable, terminated name.
      RtlStringCbPrintfW(m_SubdeviceName, kNameLimitBytes, u"%wsWave", engineName);
    }
  }
  FreeAndClear(engineName);
  return status;
}

void CMiniportWaveRT::FreeDescription() {
  // Each pointer is cleared after it is freed, so calling this again frees nothing twice.
  FreeAndClear(m_FilterDescription);
  FreeAndClear(m_Pins);
  FreeAndClear(m_Node);
  FreeAndClear(m_Connections);
  FreeAndClear(m_DataRanges);
  FreeAndClear(m_DataRangePointers);
  m_DataRangePointerCount = 0;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  PAGED_CODE();
  if (description == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *description = m_FilterDescription;
  // The description is null when Init did not complete, which is reported as a configuration
  // error.
  return m_FilterDescription != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

bool CMiniportWaveRT::HasEngineSubFormat(const GUID& subFormat) const {
  // A linear scan. Formats the engine fails to return are skipped, not treated as errors.
  const ULONG count = m_Engine->GetNumOfSupportFormat();
  for (ULONG i = 0; i < count; ++i) {
    WAVEFORMATEXTENSIBLE format = {};
    if (NT_SUCCESS(m_Engine->GetSupportFormat(i, &format)) && IsEqualGUIDAligned(format.SubFormat, subFormat)) {
      return true;
    }
  }
  return false;
}

// Replaces the request by the first engine format with its channels, rate, valid bits and
// sub-format.
NTSTATUS CMiniportWaveRT::FindEngineFormat(WAVEFORMATEXTENSIBLE* request) const {
  const ULONG count = m_Engine->GetNumOfSupportFormat();
  for (ULONG i = 0; i < count; ++i) {
    WAVEFORMATEXTENSIBLE format = {};
    if (NT_SUCCESS(m_Engine->GetSupportFormat(i, &format)) && format.Format.nChannels == request->Format.nChannels &&
        format.Format.nSamplesPerSec == request->Format.nSamplesPerSec &&
        format.Samples.wValidBitsPerSample == request->Samples.wValidBitsPerSample &&
        IsEqualGUIDAligned(format.SubFormat, request->SubFormat)) {
      *request = format;
      return STATUS_SUCCESS;
    }
  }
  // On no match the request is left as it was.
  return STATUS_NO_MATCH;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWaveRT::DataRangeIntersection(ULONG, PKSDATARANGE clientRange, PKSDATARANGE ownRange, ULONG outputLength,
                                       PVOID resultantFormat, PULONG resultantFormatLength) {
  PAGED_CODE();
  if (clientRange == nullptr || ownRange == nullptr || resultantFormatLength == nullptr || m_Engine == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The sub-format test uses the engine's full list, including formats BuildWaveDataRanges gave no
  // range.
  if (!IsEqualGUIDAligned(clientRange->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
      !HasEngineSubFormat(clientRange->SubFormat)) {
    return STATUS_NO_MATCH;
  }
  if (IsEqualGUIDAligned(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
    return STATUS_NOT_SUPPORTED;
  }
  // A zero-length output is a size query. It reports the bytes needed and returns
  // STATUS_BUFFER_OVERFLOW.
  if (outputLength == 0) {
    *resultantFormatLength = kIntersectionBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputLength < kIntersectionBytes) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const auto* own = reinterpret_cast<const KSDATARANGE_AUDIO*>(ownRange);
  IntersectionResult result = {};
  const bool wildcard = IsWildcard(clientRange->Specifier);
  // A wildcard client range takes this pin range's maxima with PCM as the sub-format, so it
  // succeeds only if the engine has exactly that format.
  if (wildcard) {
    result.DataFormat = own->DataRange;
    result.WaveFormat.Format.nChannels = static_cast<USHORT>(own->MaximumChannels);
    result.WaveFormat.Format.nSamplesPerSec = own->MaximumSampleFrequency;
    result.WaveFormat.Samples.wValidBitsPerSample = static_cast<USHORT>(own->MaximumBitsPerSample);
    result.WaveFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  } else {
    // A specific client range must be a full audio data range before its limits are read.
    if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
      return STATUS_INVALID_PARAMETER;
    }
    const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
    // The rate and bit intervals must overlap. Example: a client range of 8000..22050 Hz against
    // 44100..48000 Hz fails, since 22050 < 44100. Channels are not checked here.
    if (client->MinimumSampleFrequency > own->MaximumSampleFrequency ||
        client->MaximumSampleFrequency < own->MinimumSampleFrequency ||
        client->MinimumBitsPerSample > own->MaximumBitsPerSample ||
        client->MaximumBitsPerSample < own->MinimumBitsPerSample) {
      return STATUS_NO_MATCH;
    }
    result.DataFormat = client->DataRange;
    result.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // The smaller maximum wins. A client allowing 96000 Hz against a pin topping out at 48000 Hz
    // asks the engine for 48000 Hz.
    result.WaveFormat.Format.nChannels = static_cast<USHORT>(min(client->MaximumChannels, own->MaximumChannels));
    result.WaveFormat.Format.nSamplesPerSec = min(client->MaximumSampleFrequency, own->MaximumSampleFrequency);
    result.WaveFormat.Samples.wValidBitsPerSample =
        static_cast<USHORT>(min(client->MaximumBitsPerSample, own->MaximumBitsPerSample));
    result.WaveFormat.SubFormat = client->DataRange.SubFormat;
  }
  if (resultantFormat == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Fills in the remaining fields, such as nBlockAlign, from the engine's own format, or fails
  // with STATUS_NO_MATCH.
  const NTSTATUS status = FindEngineFormat(&result.WaveFormat);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  result.DataFormat.FormatSize = kIntersectionBytes;
  // A format carries no attribute list of its own; the range's flag must not claim one.
  result.DataFormat.Flags &= ~ULONG(KSDATAFORMAT_ATTRIBUTES);
  // Wildcard results report no sample size; others report one block of all channels.
  result.DataFormat.SampleSize = wildcard ? 0 : result.WaveFormat.Format.nBlockAlign;
  RtlCopyMemory(resultantFormat, &result, kIntersectionBytes);
  *resultantFormatLength = kIntersectionBytes;
  return STATUS_SUCCESS;
}

NTSTATUS ValidateStreamFormat(PKSDATAFORMAT dataFormat, StreamEngineBaseInterface* engine,
                              WAVEFORMATEXTENSIBLE* validated) {
  PAGED_CODE();
  if (dataFormat == nullptr || engine == nullptr || validated == nullptr ||
      dataFormat->FormatSize < sizeof(KSDATAFORMAT) + kFormatHeaderBytes ||
      !IsEqualGUIDAligned(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG offset = 0;
  // Three sizes are accepted: the header alone, the full extensible format, or the header placed 8
  // bytes after the KSDATAFORMAT. Anything else is rejected.
  switch (dataFormat->FormatSize) {
    case sizeof(KSDATAFORMAT) + kFormatHeaderBytes:
    case sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE):
      offset = sizeof(KSDATAFORMAT);
      break;
    case sizeof(KSDATAFORMAT) + 8 + kFormatHeaderBytes:
      offset = sizeof(KSDATAFORMAT) + 8;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  const auto* bytes = reinterpret_cast<const UCHAR*>(dataFormat);
  const auto* waveFormat = reinterpret_cast<const WAVEFORMATEX*>(bytes + offset);
  const ULONG extension = waveFormat->cbSize;
  // The extension must lie inside the format the caller sized.
  if (extension > kMaxFormatExtraBytes || ULONG64(offset) + kFormatHeaderBytes + extension > dataFormat->FormatSize) {
    return STATUS_INVALID_PARAMETER;
  }
  // Zeroing first means every field beyond the copied extension reads as zero for the engine.
  RtlZeroMemory(validated, sizeof(*validated));
  RtlCopyMemory(validated, waveFormat, kFormatHeaderBytes + extension);
  // The engine has the final say, and any engine failure is reported as an invalid parameter.
  return NT_SUCCESS(engine->ValidateFormat(validated)) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS GetSignalProcessingMode(const KSMULTIPLE_ITEM* attributes, GUID* mode) {
  PAGED_CODE();
  *mode = AUDIO_SIGNALPROCESSINGMODE_RAW;
  if (attributes->Size < sizeof(KSMULTIPLE_ITEM)) {
    return STATUS_INVALID_PARAMETER;
  }
  const auto* bytes = reinterpret_cast<const UCHAR*>(attributes);
  ULONG offset = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < attributes->Count; ++i) {
    // Clamped to 0 so an offset past Size cannot wrap into a huge length.
    const ULONG left = offset <= attributes->Size ? attributes->Size - offset : 0;
    if (left < sizeof(KSATTRIBUTE)) {
      return STATUS_INVALID_PARAMETER;
    }
    const auto* attribute = reinterpret_cast<const KSATTRIBUTE*>(bytes + offset);
    // Only signal-processing-mode attributes are understood, and any other attribute refuses the
    // whole list.
    if (!IsEqualGUIDAligned(attribute->Attribute, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE)) {
      return STATUS_NOT_SUPPORTED;
    }
    if (left < kModeAttributeBytes || attribute->Size != kModeAttributeBytes) {
      return STATUS_INVALID_PARAMETER;
    }
    // The GUID follows the 24-byte KSATTRIBUTE header. With Size 48 and Count 1 it is read at
    // offset 32. A second attribute would then find 0 bytes left and fail.
    RtlCopyMemory(mode, bytes + offset + sizeof(KSATTRIBUTE), sizeof(GUID));
    offset += RoundUp8(kModeAttributeBytes);
  }
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMiniportWaveRT::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                           PKSDATAFORMAT dataFormat) {
  PAGED_CODE();
  if (stream == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *stream = nullptr;
  // Only one stream may exist at a time while m_StreamExists is nonzero.
  if (m_StreamExists != 0) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  WAVEFORMATEXTENSIBLE format = {};
  NTSTATUS status = ValidateStreamFormat(dataFormat, m_Engine, &format);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if ((dataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) != 0) {
    // Every stream runs in RAW mode; the attribute only has to be well formed.
    GUID mode = {};
    // The attribute list starts at the next 8-byte boundary after the format. A FormatSize of 68
    // puts it at offset 72.
    const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(reinterpret_cast<const UCHAR*>(dataFormat) +
                                                                RoundUp8(dataFormat->FormatSize));
    status = GetSignalProcessingMode(list, &mode);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  // Non-paged, because the stream's position state is used at DISPATCH_LEVEL.
  auto* created = new (NonPagedPoolNx, kTagWaveRT) CMiniWaveRTStream(nullptr);
  if (created == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // This creation reference keeps the object alive through Init. On success the caller gets its
  // own reference, and the Release below then leaves only that one, or destroys the object if Init
  // failed.
  created->AddRef();
  status = created->Init(this, portStream, pin, capture, dataFormat, m_Engine);
  if (NT_SUCCESS(status)) {
    *stream = static_cast<PMINIPORTWAVERTSTREAM>(created);
    (*stream)->AddRef();
  }
  created->Release();
  return status;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION description) {
  PAGED_CODE();
  if (description == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  RtlZeroMemory(description, sizeof(*description));
  description->Master = TRUE;
  description->ScatterGather = TRUE;
  description->Dma32BitAddresses = TRUE;
  description->InterfaceType = PCIBus;
  description->MaximumLength = 0x00FFFFFE;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::GetModes(ULONG pin, GUID* modes, ULONG* count) {
  PAGED_CODE();
  if (count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (pin != kWavePinStreaming) {
    return STATUS_NOT_SUPPORTED;
  }
  // A null modes array is a size query that succeeds with a count of 1. A non-null array with room
  // for 0 fails but still reports 1.
  if (modes != nullptr && *count == 0) {
    *count = 1;
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (modes != nullptr) {
    modes[0] = AUDIO_SIGNALPROCESSINGMODE_RAW;
  }
  *count = 1;
  return STATUS_SUCCESS;
}

// The unit id of the engine's streaming terminal; a path without one connects nowhere.
STDMETHODIMP_(NTSTATUS) CMiniportWaveRT::ResolveConnection(PULONG value) {
  PAGED_CODE();
  if (value == nullptr || m_Engine == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = m_Engine->GetStreamingTerminal(value);
  if (!NT_SUCCESS(status)) {
    MINIPORT_TRACE(TRACE_LEVEL_ERROR, "CMiniportWaveRT::ResolveConnection engine path holds no streaming terminal");
  }
  return status;
}

const WCHAR* CMiniportWaveRT::GetSubdeviceName() {
  PAGED_CODE();
  // Null until BuildName has succeeded.
  return m_SubdeviceName;
}

STDMETHODIMP_(void) CMiniportWaveRT::PowerChangeNotify(POWER_STATE newState) {
  PAGED_CODE();
  KeepDevicePowerState(m_DevicePowerState, newState);
}

NTSTATUS CMiniportWaveRT::DeviceInfoHandler(PPCPROPERTY_REQUEST request) {
  PAGED_CODE();
  if (!IsEqualGUIDAligned(*request->PropertyItem->Set, PrivateAudioSet) ||
      request->PropertyItem->Id != kPrivateDeviceInfo) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (request->ValueSize < kDeviceInfoBytes || request->Value == nullptr) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // The handler is static, so the miniport is recovered from the request's major target through
  // its IMiniportWaveRT face.
  auto* that = static_cast<CMiniportWaveRT*>(reinterpret_cast<IMiniportWaveRT*>(request->MajorTarget));
  const NTSTATUS status = that->m_Hal->GetDeviceInfo(that->m_EngineIndex, static_cast<HalDeviceInfo*>(request->Value));
  if (NT_SUCCESS(status)) {
    // On success exactly 32 bytes are reported, whatever larger buffer was offered.
    request->ValueSize = kDeviceInfoBytes;
  }
  return status;
}

void CMiniportWaveRT::StreamCounterEnter() {
  // The first stream, taking the count from 0 to 1, makes the destructor wait.
  if (InterlockedIncrement(&m_StreamCount) == 1) {
    KeClearEvent(&m_NoStreamEvent);
  }
}

void CMiniportWaveRT::StreamCounterLeave() {
  // The last stream, taking the count from 1 to 0, releases a waiting destructor.
  if (InterlockedDecrement(&m_StreamCount) == 0) {
    KeSetEvent(&m_NoStreamEvent, IO_NO_INCREMENT, FALSE);
  }
}
