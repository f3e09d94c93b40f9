// CUSBDev's private ASIO interface: the per-handle clients, the settings and their
// persistence, and the queries. Every operation runs at PASSIVE_LEVEL under AsioLock; the
// buffers and streaming are in USBDevAsioStreams.cpp.
#include "usb/USBDev.h"

#include <ntstrsafe.h>

#include "common/DriverTrace.h"
#include "common/PoolHelpers.h"
#include "interfaces/SettingsAccess.h"
#include "interfaces/StreamEngineInterface.h"

namespace {

// Fallback name GetDriverName reports when the device has no product string index or its
// descriptor is malformed; it is copied as ANSI without conversion.
constexpr char kFixedDriverName[] = "Ambrel USB ASIO Device";
constexpr ULONG kFixedNameLimit = 256;
constexpr USHORT kLanguageUsEnglish = 0x0409;
// The buffer is four bytes longer than the descriptor request, so a full-length read never reaches
// its end.
constexpr ULONG kStringBufferBytes = 260;
constexpr ULONG kStringRequestBytes = 256;
// Characters a string descriptor can carry within the request: (256 - 2) / 2 = 127, which sizes
// GetDriverName's ANSI buffer with one byte for the terminator.
constexpr ULONG kProductNameChars = (kStringRequestBytes - 2) / sizeof(WCHAR);
constexpr ULONG kChannelsBytes = 16;
constexpr ULONG kChannelNameBytes = 102;
// The latency record holds the current index and the entry count, one ULONG each, then one ULONG
// per latency table entry.
constexpr ULONG kLatencyTableBytes = 8 + 4 * kAsioLatencyCount;
constexpr KPRIORITY kSignalIncrement = 8;

// Reads the first ULONG of a caller buffer; callers must pass at least four bytes.
ULONG ReadDword(PVOID buffer) { return *static_cast<const ULONG*>(buffer); }

// Answers a size query, or says whether a record of `size` bytes fits the caller's length.
NTSTATUS AnswerSized(ULONG* length, ULONG size) {
  // The length always leaves holding the needed size, and the caller copies only on success.
  // Example: size 11 with a given length of 0 gives STATUS_BUFFER_OVERFLOW, 8 gives
  // STATUS_BUFFER_TOO_SMALL, 11 or more gives STATUS_SUCCESS.
  const ULONG given = *length;
  *length = size;
  if (given == 0) return STATUS_BUFFER_OVERFLOW;
  return given < size ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// How a table query answers a caller's buffer too short for its record.
enum class ShortBuffer { SaysSize, Refuses };

// A table query's record of `size` bytes: a null buffer with a zero length asks for the size,
// anything else null is refused; STATUS_SUCCESS when the record fits.
NTSTATUS CheckTableBuffer(PVOID buffer, ULONG* length, ULONG size, ShortBuffer shortBuffer) {
  // Unlike AnswerSized, a null buffer is a size query only with a zero length. With Refuses, a
  // short buffer leaves the caller's length unchanged, so the size is learned only from a
  // zero-length query.
  if (buffer == nullptr) {
    if (*length != 0) return STATUS_INVALID_PARAMETER;
    *length = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (*length < size) {
    if (shortBuffer == ShortBuffer::SaysSize) *length = size;
    return STATUS_BUFFER_TOO_SMALL;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clients

CAsioClient* CUSBDev::FindAsioClient(PFILE_OBJECT file) {
  // Returns the first client whose File matches; every operation below starts with this lookup and
  // refuses handles that never opened.
  for (PLIST_ENTRY entry = AsioClients.Flink; entry != &AsioClients; entry = entry->Flink) {
    CAsioClient* client = CONTAINING_RECORD(entry, CAsioClient, Links);
    if (client->File == file) return client;
  }
  return nullptr;
}

// A stream counts as ASIO only when its device info can be read and carries the ASIO interface
// flag; a failed query excludes it.
bool CUSBDev::IsAsioStream(ULONG index) {
  HalDeviceInfo info = {};
  return NT_SUCCESS(GetDeviceInfo(index, &info)) && (info.Flags & kHalFlagAsioInterface) != 0;
}

// True when some ASIO stream of type 0, the render direction elsewhere in this code, offers PCM
// channels; the loop ends at the first such stream.
bool CUSBDev::AsioHasOutput() {
  const ULONG engines = GetStreamEngineCount();
  bool output = false;
  for (ULONG i = 0; i < engines && !output; ++i) {
    HalDeviceInfo info = {};
    StreamEngineBaseInterface* engine = nullptr;
    if (!NT_SUCCESS(HalAudio->GetDeviceInfo(i, &info)) || (info.Flags & kHalFlagAsioInterface) == 0 ||
        !NT_SUCCESS(GetStreamEngine(i, &engine))) {
      continue;
    }
    output = engine->GetType() == 0 && MaxAsioChannels(engine, kAsioModePcm) != 0;
  }
  return output;
}

// Counts streams by their flag alone, without looking up their engines; CreateBuffers checks the
// size of the address array against it.
ULONG CUSBDev::AsioStreamCount() {
  ULONG count = 0;
  const ULONG engines = GetStreamEngineCount();
  for (ULONG i = 0; i < engines; ++i) count += IsAsioStream(i) ? 1 : 0;
  return count;
}

template <class Visit>
ULONG CUSBDev::VisitAsioStreams(Visit visit) {
  ULONG streams = 0;
  const ULONG engines = GetStreamEngineCount();
  for (ULONG i = 0; i < engines; ++i) {
    StreamEngineBaseInterface* engine = nullptr;
    if (!IsAsioStream(i) || !NT_SUCCESS(GetStreamEngine(i, &engine))) continue;
    ++streams;
    if (!visit(engine)) break;
  }
  return streams;
}

// Whether every ASIO stream takes what Supports asks of it; there must be one.
template <class Supports>
NTSTATUS CUSBDev::EveryAsioStream(Supports supports) {
  // Stops at the first stream that refuses and returns STATUS_UNSUCCESSFUL; with no ASIO stream at
  // all the answer is STATUS_INVALID_PARAMETER.
  bool supported = true;
  const ULONG streams = VisitAsioStreams([&](StreamEngineBaseInterface* engine) {
    supported = supports(engine);
    return supported;
  });
  if (!supported) return STATUS_UNSUCCESSFUL;
  return streams != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Wakes each client that registered an event with SetNotifyEvent; SetSampleType, SetLatency and
// SetSampleRate use it to announce changed shared settings.
void CUSBDev::SignalAsioClients() {
  for (PLIST_ENTRY entry = AsioClients.Flink; entry != &AsioClients; entry = entry->Flink) {
    CAsioClient* client = CONTAINING_RECORD(entry, CAsioClient, Links);
    if (client->NotifyEvent != nullptr) KeSetEvent(client->NotifyEvent, kSignalIncrement, FALSE);
  }
}

void CUSBDev::StoreAsioValue(PCWSTR name, ULONG value) {
  // The write's status is ignored: the value in memory has already changed even when persisting it
  // fails.
  AccessSettingsValue(DeviceObject, kSettingsWrite, &value, sizeof(value), name);
}

NTSTATUS CUSBDev::Open(PFILE_OBJECT file) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  // A new client starts in PCM mode with the device-wide latency and rate as its own; head
  // insertion makes FindAsioClient meet the newest client first.
  auto* client = static_cast<CAsioClient*>(AllocateZeroedPool(sizeof(CAsioClient), NonPagedPoolNx, kTagUsbDev));
  if (client == nullptr) return STATUS_UNSUCCESSFUL;
  client->File = file;
  client->LatencyIndex = static_cast<LONG>(AsioLatencyIndex);
  client->SampleRate = static_cast<LONG>(AsioSampleRate);
  client->Mode = kAsioModePcm;
  InsertHeadList(&AsioClients, &client->Links);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::Reserved(PFILE_OBJECT) { return STATUS_UNSUCCESSFUL; }

NTSTATUS CUSBDev::Close(PFILE_OBJECT file) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_UNSUCCESSFUL;
  // The handle goes: a stop request it left held is cancelled as the I/O manager would.
  PIRP held = TakeHeldStopRequest(file);
  if (held != nullptr) {
    held->IoStatus.Information = 0;
    PcCompleteIrp(DeviceObject, held, STATUS_CANCELLED);
  }
  // Disposing the owner stops its streams, frees its rings and clears AsioOwner, so the check
  // below then passes.
  if (client == AsioOwner) DisposeOwnerBuffers(client);
  // Runs on every close while no client owns buffers, so a sample type chosen by any client takes
  // effect and is persisted here.
  if (AsioOwner == nullptr) {
    AsioSampleTypeInEffect = AsioChosenSampleType;
    StoreAsioValue(u"ASIOMLDataBitDepth", AsioChosenSampleType);
  }
  // Drops the reference SetNotifyEvent took before the client's memory is freed.
  if (client->NotifyEvent != nullptr) ObDereferenceObject(client->NotifyEvent);
  client->NotifyEvent = nullptr;
  RemoveEntryList(&client->Links);
  FreeTaggedPool(client);
  return STATUS_SUCCESS;
}

// Removal: whatever a client left is undone here, so no stream keeps an ASIO record.
void CUSBDev::FreeAsioClients() {
  KernelMutexGuard guard(AsioLock);
  // The owner's streams and rings go first, while the owner record still exists, since
  // DisposeOwnerBuffers reads and updates it.
  if (AsioOwner != nullptr) DisposeOwnerBuffers(AsioOwner);
  while (!IsListEmpty(&AsioClients)) {
    CAsioClient* client = CONTAINING_RECORD(RemoveHeadList(&AsioClients), CAsioClient, Links);
    if (client->NotifyEvent != nullptr) ObDereferenceObject(client->NotifyEvent);
    FreeTaggedPool(client);
  }
}

// ---------------------------------------------------------------------------------------------
// Queries

// The product string as ANSI, blanks cut, only when the device sent a well-formed descriptor
// (STATUS_NOT_FOUND otherwise); a failed request is the answer.
NTSTATUS CUSBDev::ReadProductName(PCHAR name, ULONG* characters) {
  // The zeroed allocation means bytes past a short read stay zero.
  auto* buffer = static_cast<PUCHAR>(AllocateZeroedPool(kStringBufferBytes, NonPagedPoolNx, kTagUsbDev));
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG received = kStringRequestBytes;
  NTSTATUS status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, ProductIndex, kLanguageUsEnglish, buffer, &received);
  const UCHAR bLength = buffer[0];
  // Refused when the length is below the two header bytes, the type byte is wrong, or the
  // descriptor claims more bytes than were received.
  if (NT_SUCCESS(status) && (bLength < 2 || buffer[1] != USB_STRING_DESCRIPTOR_TYPE || bLength > received)) {
    status = STATUS_NOT_FOUND;
  }
  if (NT_SUCCESS(status)) {
    const auto* text = reinterpret_cast<const WCHAR*>(buffer + 2);
    // Each UTF-16 unit becomes one ANSI byte, with anything from 0x80 up turned into '?'. Example:
    // bLength 12 gives five units; "Amp" plus two blanks leaves count 3 and characters 3. At most
    // (255 - 2) / 2 = 126 units arrive, which fits the caller's 128-byte buffer.
    ULONG count = (bLength - 2) / sizeof(WCHAR);
    while (count > 0 && text[count - 1] == u' ') --count;
    for (ULONG i = 0; i < count; ++i) name[i] = text[i] < 0x80 ? static_cast<CHAR>(text[i]) : '?';
    name[count] = '\0';
    *characters = count;
  }
  FreeTaggedPool(buffer);
  return status;
}

NTSTATUS CUSBDev::GetDriverName(PFILE_OBJECT file, PVOID buffer, ULONG* length) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  if (FindAsioClient(file) == nullptr) return STATUS_INVALID_PARAMETER;
  CHAR name[kProductNameChars + 1] = {};
  ULONG characters = 0;
  // ProductIndex 0 means no product string, so the fixed name is used. A failed descriptor request
  // is returned as it is, with no fallback.
  NTSTATUS status = ProductIndex != 0 ? ReadProductName(name, &characters) : STATUS_NOT_FOUND;
  if (NT_SUCCESS(status)) {
    // The terminator counts: a 10-character name needs 11 bytes, copied only when the caller's
    // length allows it.
    status = AnswerSized(length, characters + 1);
    if (status == STATUS_SUCCESS) RtlCopyMemory(buffer, name, characters + 1);
    return status;
  }
  if (status != STATUS_NOT_FOUND) return status;
  size_t fixed = 0;
  RtlStringCchLengthA(kFixedDriverName, kFixedNameLimit, &fixed);
  // A zero length asks for the fixed name's size including its terminator.
  if (*length == 0) {
    *length = static_cast<ULONG>(fixed + 1);
    return STATUS_BUFFER_OVERFLOW;
  }
  // A short buffer truncates instead of failing. Example: a length of 5 copies four characters and
  // the terminator, and the length stays 5.
  const ULONG copied = static_cast<ULONG>(*length - 1 < fixed ? *length - 1 : fixed);
  RtlCopyMemory(buffer, kFixedDriverName, copied);
  static_cast<PCHAR>(buffer)[copied] = '\0';
  *length = copied + 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetChannels(PFILE_OBJECT file, PVOID buffer, ULONG length) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  if (FindAsioClient(file) == nullptr || length != kChannelsBytes) return STATUS_INVALID_PARAMETER;
  ULONG counts[4] = {};  // streams, output channels, input channels, 0
  counts[0] = VisitAsioStreams([&](StreamEngineBaseInterface* engine) {
    // Type 0 adds to the output count, any other type to the input count. Example: a 2-channel
    // output stream and an 8-channel input stream give {2, 2, 8, 0}.
    counts[engine->GetType() != 0 ? 2 : 1] += MaxAsioChannels(engine, kAsioModePcm);
    return true;
  });
  // With no ASIO stream the caller's buffer is left untouched.
  if (counts[0] == 0) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(buffer, counts, sizeof(counts));
  return STATUS_SUCCESS;
}

// The whole record is written: a channel beyond its direction keeps only what the caller gave.
NTSTATUS CUSBDev::GetChannelInfo(PFILE_OBJECT file, PVOID buffer, ULONG length) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr || length != sizeof(AsioChannelInfo)) return STATUS_INVALID_PARAMETER;
  auto* name = static_cast<PWCHAR>(AllocateZeroedPool(kChannelNameBytes, PagedPool, kTagUsbDev));
  if (name == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  AsioChannelInfo info = {};
  // Only Channel and IsInput are read from the caller; every other field starts zeroed.
  info.Channel = static_cast<const AsioChannelInfo*>(buffer)->Channel;
  info.IsInput = static_cast<const AsioChannelInfo*>(buffer)->IsInput;
  // A negative Channel becomes a large value here, but the Channel < 0 test below keeps it from
  // matching any stream.
  const ULONG wanted = static_cast<ULONG>(info.Channel);
  const ULONG direction = info.IsInput != 0 ? 1 : 0;
  ULONG total = 0;
  const ULONG streams = VisitAsioStreams([&](StreamEngineBaseInterface* engine) {
    if ((engine->GetType() != 0 ? 1u : 0u) != direction) return true;
    const ULONG channels = MaxAsioChannels(engine, client->Mode);
    // Channels are numbered across the streams of one direction in visit order. Example: input
    // streams of 2 and 8 channels with Channel 5: the first raises total to 2, the second spans 2
    // to 9, so the name ends in _03 ch.
    if (info.Channel < 0 || wanted >= total + channels) {
      total += channels;
      return true;
    }
    engine->GetName(name);
    RtlStringCbPrintfA(info.Name, sizeof(info.Name), "%ws_%02d ch", name, wanted - total);
    // IsActive reports whether any client owns buffers, not whether this channel's ring is active.
    info.IsActive = AsioOwner != nullptr ? 1 : 0;
    // DSD mode reports the DSD type; otherwise the type in effect is reported, not a pending
    // choice made with SetSampleType.
    info.SampleType = static_cast<LONG>(client->Mode == kAsioModeDsd ? kAsioSampleTypeDsd : AsioSampleTypeInEffect);
    return false;
  });
  FreeTaggedPool(name);
  if (streams == 0) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(buffer, &info, sizeof(info));
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::SetNotifyEvent(PFILE_OBJECT file, PHANDLE event) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  // One event per client; a second registration is refused until ClearNotifyEvent or Close drops
  // the first.
  if (client == nullptr || client->NotifyEvent != nullptr) return STATUS_INVALID_PARAMETER;
  PVOID object = nullptr;
  const NTSTATUS status =
      ObReferenceObjectByHandle(*event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (NT_SUCCESS(status)) client->NotifyEvent = static_cast<PKEVENT>(object);
  return status;
}

NTSTATUS CUSBDev::ClearNotifyEvent(PFILE_OBJECT file) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr || client->NotifyEvent == nullptr) return STATUS_INVALID_PARAMETER;
  ObDereferenceObject(client->NotifyEvent);
  client->NotifyEvent = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetOwnerFlag(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  if (FindAsioClient(file) == nullptr) return STATUS_INVALID_PARAMETER;
  *static_cast<ULONG*>(buffer) = AsioOwnerFlag;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetSampleTypes(PFILE_OBJECT file, PVOID buffer, ULONG* length) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  // Starts with every reported type bit set and keeps only the types that all ASIO streams offer.
  ULONG types = (1u << kAsioReportedTypeCount) - 1;
  const ULONG streams = VisitAsioStreams([&](StreamEngineBaseInterface* engine) {
    types &= CollectAsioSampleTypes(engine);
    return true;
  });
  // The record holds the chosen type, the number of types, then the types in bit order. Example:
  // with bits 0 and 2 left, list[1] becomes 2 and the size is 4 * 4 = 16 bytes.
  ULONG list[2 + kAsioReportedTypeCount] = {AsioChosenSampleType, 0};
  for (ULONG bit = 0; bit < kAsioReportedTypeCount; ++bit) {
    if ((types & (1u << bit)) != 0) list[2 + list[1]++] = AsioReportedType(bit);
  }
  const ULONG size = (2 + list[1]) * sizeof(ULONG);
  // A size query fails when there is no ASIO stream; a real buffer still receives the record.
  if (buffer == nullptr && streams == 0) return STATUS_INVALID_PARAMETER;
  // SaysSize: a caller whose buffer is short learns the needed size from its length.
  const NTSTATUS status = CheckTableBuffer(buffer, length, size, ShortBuffer::SaysSize);
  if (status != STATUS_SUCCESS) return status;
  RtlCopyMemory(buffer, list, size);
  *length = size;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetLatencyTable(PFILE_OBJECT file, PVOID buffer, ULONG* length) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  // Refuses: a short buffer gets STATUS_BUFFER_TOO_SMALL and its length stays unchanged.
  const NTSTATUS status = CheckTableBuffer(buffer, length, kLatencyTableBytes, ShortBuffer::Refuses);
  if (status != STATUS_SUCCESS) return status;
  auto* record = static_cast<ULONG*>(buffer);
  record[0] = AsioLatencyIndex;
  record[1] = kAsioLatencyCount;
  CopyAsioLatencyTable(record + 2);
  // Reading the table also brings the client's own index in line with the device-wide one, as
  // GetBufferFrames and GetBufferSize do.
  client->LatencyIndex = static_cast<LONG>(AsioLatencyIndex);
  *length = kLatencyTableBytes;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::SetSampleType(PFILE_OBJECT file, ULONG sampleType) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  // The type is checked only against the known sample types, not against what the streams offer.
  if (client == nullptr || FindAsioSampleType(sampleType) == nullptr) return STATUS_INVALID_PARAMETER;
  // Only chosen: rings, streams and channel information keep the type in effect, which the
  // chosen one becomes when Close stores it with no owner left.
  AsioChosenSampleType = sampleType;
  SignalAsioClients();
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::SetLatency(PFILE_OBJECT file, ULONG latencyIndex) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  // The index selects a latency table entry, so it must be below kAsioLatencyCount.
  if (client == nullptr || latencyIndex >= kAsioLatencyCount) return STATUS_INVALID_PARAMETER;
  client->LatencyIndex = static_cast<LONG>(latencyIndex);
  // Latency is device-wide: other clients pick up the new index on their next table, frames or
  // size query.
  AsioLatencyIndex = latencyIndex;
  StoreAsioValue(u"ASIOMLDataLatency", latencyIndex);
  SignalAsioClients();
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetBufferFrames(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  client->LatencyIndex = static_cast<LONG>(AsioLatencyIndex);
  const AsioBufferFrames frames =
      ComputeAsioBufferFrames(client->Mode, static_cast<ULONG>(client->SampleRate), AsioLatencyMs(AsioLatencyIndex));
  auto* out = static_cast<ULONG*>(buffer);
  out[0] = frames.First;
  out[1] = frames.Second;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetSampleRate(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  if (FindAsioClient(file) == nullptr) return STATUS_INVALID_PARAMETER;
  *static_cast<ULONG*>(buffer) = AsioSampleRate;
  return STATUS_SUCCESS;
}

// Every ASIO stream must have a format for the rate in the caller's mode.
NTSTATUS CUSBDev::CanSampleRate(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  // Only checks every ASIO stream for the rate in the client's mode; nothing changes.
  const ULONG rate = ReadDword(buffer);
  return EveryAsioStream(
      [&](StreamEngineBaseInterface* engine) { return StreamSupportsAsioRate(engine, client->Mode, rate); });
}

NTSTATUS CUSBDev::SetSampleRate(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG rate = ReadDword(buffer);
  // The rate must agree with the mode and fit the LONG the client stores.
  if (!AsioModeAgreesWithRate(client->Mode, rate) || rate > MAXLONG) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = CanSampleRate(file, buffer);
  if (!NT_SUCCESS(status)) return status;
  // A client with buffers keeps its rate; only the device-wide rate and the stored setting change.
  if (client->BuffersCreated == 0) client->SampleRate = static_cast<LONG>(rate);
  AsioSampleRate = rate;
  StoreAsioValue(u"ASIOMLSampleRate", rate);
  // Running buffers keep their rate until they are made anew.
  if (client->BuffersCreated != 0) SignalAsioClients();
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::GetBufferSize(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  client->LatencyIndex = static_cast<LONG>(AsioLatencyIndex);
  AsioBufferSizes sizes = {};
  const NTSTATUS status =
      ComputeAsioBufferSizes(client->Mode, static_cast<ULONG>(client->SampleRate), AsioLatencyIndex, &sizes);
  // The computation's status is passed on, and the caller's buffer is written only on success.
  if (NT_SUCCESS(status)) RtlCopyMemory(buffer, &sizes, sizeof(sizes));
  return status;
}

NTSTATUS CUSBDev::CheckMode(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  if (FindAsioClient(file) == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG mode = ReadDword(buffer);
  // Only checks; SetMode runs the same check before storing the mode.
  return EveryAsioStream([&](StreamEngineBaseInterface* engine) { return StreamSupportsAsioMode(engine, mode); });
}

NTSTATUS CUSBDev::SetMode(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  const NTSTATUS status = CheckMode(file, buffer);
  // The lookup cannot fail here, because CheckMode succeeds only after finding this client.
  if (NT_SUCCESS(status)) FindAsioClient(file)->Mode = ReadDword(buffer);
  return status;
}

NTSTATUS CUSBDev::GetMode(PFILE_OBJECT file, PVOID buffer) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  *static_cast<ULONG*>(buffer) = client->Mode;
  return STATUS_SUCCESS;
}
