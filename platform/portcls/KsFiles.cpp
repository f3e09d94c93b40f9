// The files a KS client opens on an adapter's device: a filter (a subdevice's port) and pins on
// a WaveRT filter, and the property requests on them, as KS serves them for PortCls: METHOD_NEITHER
// buffers taken in and handed back, the value buffer fresh for a read and the caller's for a SET,
// Information the value's size (the size needed for STATUS_BUFFER_OVERFLOW and
// STATUS_BUFFER_TOO_SMALL).
#include <algorithm>
#include <cstring>
#include <set>

#include <testing/ks_port.h>

#include "PortClsDevices.h"
#include "km/Io.h"

namespace platform::ks {
namespace {

// The connection-state value's size: the only size Property accepts, and the size reported back
// when the caller's buffer is smaller.
constexpr ULONG kStateBytes = sizeof(KSSTATE);

// A file PortCls opened. It holds a reference on its filter's port, as a KS handle holds the
// filter, and a pin file its pin.
struct KsFile {
  // For a pin file this is the same port reference its filter file holds (see OpenPinFile), so the
  // port stays alive as long as any file on it is open.
  PortRef port;
  std::unique_ptr<KsPin> pin;  // declared last: a pin closes before its port goes
};

// Guards gFiles. A file's FsContext is used only if it is listed here, so a record that Release
// has taken out is never handed back by FileOf.
std::mutex gFilesMutex;
std::set<KsFile*> gFiles;

// Returns null for a null file object, and for a FsContext that Adopt never registered or that
// Release has already removed.
KsFile* FileOf(PFILE_OBJECT file) {
  if (file == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(gFilesMutex);
  auto* record = static_cast<KsFile*>(file->FsContext);
  return gFiles.count(record) != 0 ? record : nullptr;
}

// The record leaves the set under the lock before it is deleted, so FileOf cannot return it while
// it is being freed. Deleting it destroys the pin first and then drops the port reference.
void Release(KsFile* record) {
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    gFiles.erase(record);
  }
  delete record;
}

// Takes ownership of the record. It is registered before FsContext points at it, and the release
// is tied to the file's deletion; CloseKsFile takes that release and runs it.
void Adopt(PFILE_OBJECT file, std::unique_ptr<KsFile> opened) {
  KsFile* record = opened.release();
  {
    std::lock_guard<std::mutex> lock(gFilesMutex);
    gFiles.insert(record);
  }
  file->FsContext = record;
  detail::OnFileDeleted(file, [record] { Release(record); });
}

// A pin's create name: KSSTRING_Pin, a backslash, then KSPIN_CONNECT and the data format as bytes.
bool ParsePinName(PFILE_OBJECT file, ULONG* pinId, std::vector<UCHAR>* format) {
  static constexpr std::u16string_view kPrefix = KSSTRING_Pin u"\\";
  // FileName.Length counts bytes, so it is divided by the WCHAR size to get characters.
  const size_t chars = file->FileName.Length / sizeof(WCHAR);
  const std::u16string_view name(file->FileName.Buffer, chars);
  if (name.size() < kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  const auto* bytes = reinterpret_cast<const UCHAR*>(name.data() + kPrefix.size());
  // The tail after the prefix is read as raw bytes; for example, 40 characters after the prefix
  // give 80 bytes.
  const size_t size = (name.size() - kPrefix.size()) * sizeof(WCHAR);
  // There must be room for at least a KSPIN_CONNECT followed by a KSDATAFORMAT header; anything
  // shorter is not a pin create.
  if (size < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT)) return false;
  KSPIN_CONNECT connect;
  // Copied out rather than cast, because the bytes follow WCHARs and are only 2-byte aligned.
  std::memcpy(&connect, bytes, sizeof(connect));
  *pinId = connect.PinId;
  // The format keeps every byte after the KSPIN_CONNECT, including any extra bytes past the
  // KSDATAFORMAT header.
  format->assign(bytes + sizeof(KSPIN_CONNECT), bytes + size);
  return true;
}

// The value buffer a request's handler gets: fresh memory, or the caller's value for a SET.
PropertyReply FreshReply(const PropertyRequest& request) {
  PropertyReply reply;
  reply.ValueSize = request.ValueSize;
  // The buffer is first filled with the marker and then overlaid with the caller's bytes, up to
  // ValueSize. With ValueSize 4 and a 2-byte Value, the last 2 bytes stay as marker.
  reply.Value.assign(request.ValueSize, detail::kFreshMarker);
  std::copy_n(request.Value.begin(), std::min<size_t>(request.Value.size(), request.ValueSize), reply.Value.begin());
  return reply;
}

// Only Status is set here; the other fields keep PropertyReply's defaults.
PropertyReply Failed(NTSTATUS status) {
  PropertyReply reply;
  reply.Status = status;
  return reply;
}

}  // namespace

// pin_ is built on the miniport held in filter_, so the pin keeps its own reference to the
// miniport it uses.
KsPin::KsPin(ComRef<IMiniportWaveRT> filter) : filter_(std::move(filter)), pin_(filter_.get()) {}

// Sets *pin only on success. Fails if the pin id is past PinCount or the pin is not a sink.
NTSTATUS KsPin::Open(ComRef<IMiniportWaveRT> filter, ULONG pinId, const std::vector<UCHAR>& format,
                     std::unique_ptr<KsPin>* pin) {
  PPCFILTER_DESCRIPTOR description = nullptr;
  NTSTATUS status = filter->GetDescription(&description);
  if (!NT_SUCCESS(status)) return status;
  if (pinId >= description->PinCount) return STATUS_INVALID_PARAMETER;
  // Descriptors are stepped by PinSize, not by sizeof(PCPIN_DESCRIPTOR), so larger descriptor
  // structs still index correctly. For example, pinId 2 with PinSize 0x60 reads at offset 0xC0.
  const auto& descriptor = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(description->Pins) +
                                                                     size_t(pinId) * description->PinSize)
                               ->KsPinDescriptor;
  if (descriptor.Communication != KSPIN_COMMUNICATION_SINK) return STATUS_INVALID_PARAMETER;
  std::unique_ptr<KsPin> opened(new KsPin(std::move(filter)));
  // The flag is true when the descriptor's data flows out of the pin.
  status = opened->pin_.Open(pinId, descriptor.DataFlow == KSPIN_DATAFLOW_OUT, format);
  if (NT_SUCCESS(status)) *pin = std::move(opened);
  return status;
}

// Serves only KSPROPERTY_CONNECTION_STATE with GET or SET; every other request on a pin file is
// refused here.
PropertyReply KsPin::Property(const PropertyRequest& request) {
  if (!IsEqualGUID(request.Set, KSPROPSETID_Connection) || request.Id != KSPROPERTY_CONNECTION_STATE) {
    return Failed(STATUS_NOT_FOUND);
  }
  if (request.Verb != KSPROPERTY_TYPE_GET && request.Verb != KSPROPERTY_TYPE_SET) {
    return Failed(STATUS_INVALID_DEVICE_REQUEST);
  }
  PropertyReply reply = FreshReply(request);
  // A zero-size buffer is a size query and gets STATUS_BUFFER_OVERFLOW. A size from 1 up to
  // kStateBytes minus 1 gets STATUS_BUFFER_TOO_SMALL. Both report kStateBytes, which
  // ServeKsProperty puts in Information.
  if (request.ValueSize < kStateBytes) {
    reply.Status = request.ValueSize == 0 ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    reply.ValueSize = kStateBytes;
    return reply;
  }
  reply.ValueSize = kStateBytes;
  if (request.Verb == KSPROPERTY_TYPE_GET) {
    const KSSTATE state = pin_.State();
    std::memcpy(reply.Value.data(), &state, kStateBytes);
    reply.Status = STATUS_SUCCESS;
    return reply;
  }
  ULONG state = 0;
  // For a SET, FreshReply has already copied the caller's value into reply.Value. The value is
  // unsigned, so any number above KSSTATE_RUN is the only out-of-range case.
  std::memcpy(&state, reply.Value.data(), kStateBytes);
  reply.Status = state <= KSSTATE_RUN ? pin_.SetState(static_cast<KSSTATE>(state)) : STATUS_INVALID_PARAMETER;
  return reply;
}

// Returns null for filter files and for files that are not registered.
WaveRTPin* PinOfFile(PFILE_OBJECT file) {
  KsFile* record = FileOf(file);
  return record != nullptr && record->pin != nullptr ? &record->pin->Wave() : nullptr;
}

}  // namespace platform::ks

namespace platform::detail {

// PortFrom returns null if the object is not a live port. The file is adopted anyway, and requests
// on it then fail with STATUS_INVALID_DEVICE_REQUEST in ServeKsProperty.
void OpenFilterFile(PFILE_OBJECT file, PUNKNOWN port) {
  auto opened = std::make_unique<ks::KsFile>();
  opened->port = ks::PortFrom(port);
  ks::Adopt(file, std::move(opened));
}

NTSTATUS OpenPinFile(PFILE_OBJECT file) {
  ks::KsFile* filter = ks::FileOf(file->RelatedFileObject);
  // The related file must be a filter file: a pin file has pin set, so a pin cannot be opened
  // relative to another pin. The port must also be a wave port.
  if (filter == nullptr || filter->pin != nullptr || filter->port == nullptr || !filter->port->IsWavePort()) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  ULONG pinId = 0;
  std::vector<UCHAR> format;
  if (!ks::ParsePinName(file, &pinId, &format)) return STATUS_INVALID_PARAMETER;
  ComRef<IMiniportWaveRT> miniport = filter->port->WaveMiniport();
  if (miniport == nullptr) return STATUS_INVALID_DEVICE_STATE;
  auto opened = std::make_unique<ks::KsFile>();
  // The pin file shares its filter's port reference, so the port outlives the pin.
  opened->port = filter->port;
  const NTSTATUS status = ks::KsPin::Open(std::move(miniport), pinId, format, &opened->pin);
  // On failure the new record, and any partly built pin, is destroyed, and the file is never
  // registered.
  if (NT_SUCCESS(status)) ks::Adopt(file, std::move(opened));
  return status;
}

void CloseKsFile(PFILE_OBJECT file) {
  if (file == nullptr) return;
  // Taking the release out of the file means it runs at most once, even if close is called again.
  if (std::function<void()> release = TakeFileRelease(file)) release();
  file->FsContext = nullptr;
}

// A METHOD_NEITHER request. Type3InputBuffer holds a KSPROPERTY, or a KSNODEPROPERTY when the
// topology flag is set, followed by instance data. UserBuffer is the value buffer of
// OutputBufferLength bytes.
NTSTATUS ServeKsProperty(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const auto& parameters = stack->Parameters.DeviceIoControl;
  irp->IoStatus.Information = 0;
  ks::KsFile* record = ks::FileOf(stack->FileObject);
  if (record == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  const auto* input = static_cast<const UCHAR*>(parameters.Type3InputBuffer);
  if (input == nullptr || parameters.InputBufferLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
  if (parameters.OutputBufferLength != 0 && irp->UserBuffer == nullptr) return STATUS_INVALID_PARAMETER;
  KSPROPERTY property;
  std::memcpy(&property, input, sizeof(property));
  const bool topology = (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
  // With the topology flag the header is a KSNODEPROPERTY, so the instance data starts after the
  // node id rather than right after the KSPROPERTY.
  const ULONG header = topology ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY);
  if (parameters.InputBufferLength < header) return STATUS_INVALID_BUFFER_SIZE;
  ks::PropertyRequest request;
  request.Set = property.Set;
  request.Id = property.Id;
  // The topology flag is stripped, so handlers compare Verb against plain GET, SET or
  // BASICSUPPORT.
  request.Verb = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
  if (topology) {
    KSNODEPROPERTY node;
    std::memcpy(&node, input, sizeof(node));
    request.Node = node.NodeId;
  }
  request.Instance.assign(input + header, input + parameters.InputBufferLength);
  request.ValueSize = parameters.OutputBufferLength;
  auto* output = static_cast<UCHAR*>(irp->UserBuffer);
  // KS takes a SET's value in from the caller's buffer; a read starts from fresh memory.
  if (request.Verb == KSPROPERTY_TYPE_SET && output != nullptr)
    request.Value.assign(output, output + request.ValueSize);
  // Pin files go to their pin; filter files go through their port to the miniport's automation
  // tables.
  const ks::PropertyReply reply = record->pin != nullptr    ? record->pin->Property(request)
                                  : record->port != nullptr ? record->port->Property(request)
                                                            : ks::PropertyReply{STATUS_INVALID_DEVICE_REQUEST, 0, {}};
  // Information carries the value size on success and for the two buffer statuses, so the caller
  // learns the size it needs; every other status reports 0.
  const bool sized =
      NT_SUCCESS(reply.Status) || reply.Status == STATUS_BUFFER_OVERFLOW || reply.Status == STATUS_BUFFER_TOO_SMALL;
  // Copies back on success and warnings, including STATUS_BUFFER_OVERFLOW, but not on errors such
  // as STATUS_BUFFER_TOO_SMALL. The copy is bounded by all three sizes: a handler that reports 8
  // bytes into a 4-byte buffer gets 4 bytes copied.
  if (!NT_ERROR(reply.Status) && output != nullptr) {
    const size_t back = std::min<size_t>({reply.ValueSize, parameters.OutputBufferLength, reply.Value.size()});
    std::copy_n(reply.Value.begin(), back, output);
  }
  irp->IoStatus.Information = sized ? reply.ValueSize : 0;
  return reply.Status;
}

}  // namespace platform::detail
