/*
 * Acts as a kernel-streaming client of a PortCls driver inside the testbed. DescribeFilter and
 * FindFilters read filter descriptors and sort a device's registered ports into wave filters and
 * one topology filter. KsHandle opens filter and pin file objects with IRP_MJ_CREATE and sends
 * property requests through IOCTL_KS_PROPERTY. WaveRTClient opens pin 0 of a WaveRT filter in a
 * negotiated format, allocates the cyclic buffer, runs and stops the pin, and moves audio in or
 * out of the buffer by following the play position. Open or OpenFormat must come first; Write and
 * Read do nothing while no buffer exists.
 */
#include "KsClient.h"

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>

#include <testing/io.h>
#include <testing/platform.h>
#include <testing/portcls.h>

#include "devices/SampleFormat.h"

namespace testbed::ks {
namespace {

// This is the notification count passed with every buffer allocation.
constexpr ULONG kNotifications = 2;

const char* FlowText(KSPIN_DATAFLOW flow) { return flow == KSPIN_DATAFLOW_IN ? "in" : "out"; }

nlohmann::ordered_json OptionalGuid(const GUID* guid) {
  return guid != nullptr ? nlohmann::ordered_json(GuidText(*guid)) : nlohmann::ordered_json(nullptr);
}

// Only ranges at least the size of KSDATARANGE_AUDIO are listed; smaller ones are skipped without
// an entry.
nlohmann::ordered_json DescribeRanges(const KSPIN_DESCRIPTOR& pin) {
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (ULONG i = 0; i < pin.DataRangesCount; ++i) {
    const KSDATARANGE* range = pin.DataRanges[i];
    const bool attributed = (range->Flags & KSDATARANGE_ATTRIBUTES) != 0;
    if (range->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
      const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
      ranges.push_back({{"sub_format", GuidText(range->SubFormat)},
                        {"max_channels", audio->MaximumChannels},
                        {"bits", {audio->MinimumBitsPerSample, audio->MaximumBitsPerSample}},
                        {"rates", {audio->MinimumSampleFrequency, audio->MaximumSampleFrequency}}});
    }
    // An attributed range is followed in the array by its attribute list, which is stepped over
    // rather than read as a range.
    if (attributed) {
      ++i;
    }
  }
  return ranges;
}

}  // namespace

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

nlohmann::ordered_json DescribeFilter(IMiniport* miniport) {
  PPCFILTER_DESCRIPTOR filter = nullptr;
  // Returns a JSON null when there is no miniport or the miniport gives no description.
  if (miniport == nullptr || !NT_SUCCESS(miniport->GetDescription(&filter))) {
    return nullptr;
  }
  nlohmann::ordered_json pins = nlohmann::ordered_json::array();
  for (ULONG i = 0; i < filter->PinCount; ++i) {
    // Pins are walked with a stride of PinSize because each entry can be larger than
    // PCPIN_DESCRIPTOR; nodes are walked the same way with NodeSize.
    const auto& pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                                size_t(i) * filter->PinSize)
                          ->KsPinDescriptor;
    nlohmann::ordered_json entry = {{"category", OptionalGuid(pin.Category)},
                                    {"data_flow", FlowText(pin.DataFlow)},
                                    {"name", OptionalGuid(pin.Name)}};
    // Only sink pins, the ones a client connects to, get their data ranges listed.
    if (pin.Communication == KSPIN_COMMUNICATION_SINK) {
      entry["data_ranges"] = DescribeRanges(pin);
    }
    pins.push_back(std::move(entry));
  }
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (ULONG i = 0; i < filter->NodeCount; ++i) {
    const auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Nodes) +
                                                                  size_t(i) * filter->NodeSize);
    nodes.push_back({{"type", OptionalGuid(node->Type)}, {"name", OptionalGuid(node->Name)}});
  }
  // Where the audio goes: a node of KSFILTER_NODE is a pin of the filter.
  nlohmann::ordered_json connections = nlohmann::ordered_json::array();
  // A null connection table yields an empty list whatever the count says.
  for (ULONG i = 0; i < filter->ConnectionCount && filter->Connections != nullptr; ++i) {
    const PCCONNECTION_DESCRIPTOR& c = filter->Connections[i];
    const auto end = [](ULONG node, ULONG pin) -> nlohmann::ordered_json {
      return node == KSFILTER_NODE ? nlohmann::ordered_json{{"pin", pin}}
                                   : nlohmann::ordered_json{{"node", node}, {"node_pin", pin}};
    };
    connections.push_back({{"from", end(c.FromNode, c.FromNodePin)}, {"to", end(c.ToNode, c.ToNodePin)}});
  }
  return {{"pins", pins}, {"nodes", nodes}, {"connections", connections}};
}

// The streaming pin of a WaveRT filter takes data in for render and gives it out for capture.
bool IsCaptureFilter(IMiniportWaveRT* miniport) {
  PPCFILTER_DESCRIPTOR filter = nullptr;
  // Only the direction of pin 0 is checked.
  return miniport != nullptr && NT_SUCCESS(miniport->GetDescription(&filter)) && filter->PinCount > 0 &&
         filter->Pins[0].KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
}

DeviceFilters FindFilters(PDEVICE_OBJECT functionalDevice) {
  DeviceFilters filters;
  // Subdevices whose port cannot be resolved are skipped; if there are several topology ports, the
  // last one wins.
  for (const platform::SubdeviceRecord& subdevice : platform::Subdevices(functionalDevice)) {
    platform::ks::PortRef port = platform::ks::SubdevicePort(functionalDevice, subdevice.name);
    if (!port) {
      continue;
    }
    if (port->IsWavePort()) {
      const bool capture = IsCaptureFilter(port->WaveMiniport());
      filters.Waves.push_back({subdevice.name, std::move(port), capture});
    } else if (IsEqualGUID(port->PortClass(), CLSID_PortTopology)) {
      filters.Topology = std::move(port);
    }
  }
  return filters;
}

// Returns the first matching filter in subdevice order, or null when no filter has that direction.
platform::ComRef<IMiniportWaveRT> DeviceFilters::First(bool capture) const {
  for (const Wave& wave : Waves) {
    if (wave.Capture == capture) {
      return wave.Port->WaveMiniport();
    }
  }
  return nullptr;
}

KsHandle::KsHandle(PDEVICE_OBJECT device, const std::u16string& subdevice) : device_(device) {
  // The filter is opened by a backslash plus the subdevice name, relative to the device.
  Open(nullptr, u"\\" + subdevice);
}

KsHandle::KsHandle(const KsHandle& filter, ULONG pinId, const std::vector<UCHAR>& format) : device_(filter.device_) {
  if (filter.file_ == nullptr) {
    return;
  }
  // The connection uses the standard interface and medium, with normal priority and subclass 1.
  KSPIN_CONNECT connect = {};
  connect.Interface.Set = KSINTERFACESETID_Standard;
  connect.Medium.Set = KSMEDIUMSETID_Standard;
  connect.PinId = pinId;
  connect.Priority.PriorityClass = KSPRIORITY_NORMAL;
  connect.Priority.PrioritySubClass = 1;
  std::vector<UCHAR> bytes(sizeof(connect));
  std::memcpy(bytes.data(), &connect, sizeof(connect));
  bytes.insert(bytes.end(), format.begin(), format.end());
  // The name carries the connect structure and the format as raw bytes in UTF-16 units, so the
  // byte count is padded up to even: 97 becomes 98.
  bytes.resize((bytes.size() + 1) / 2 * 2);
  std::u16string name = KSSTRING_Pin u"\\";
  name.append(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
  // The pin's file object is related to the filter's, so the filter handle must outlive the pin
  // handle.
  Open(filter.file_, name);
}

void KsHandle::Open(PFILE_OBJECT related, const std::u16string& name) {
  // A missing or gone device records STATUS_NO_SUCH_DEVICE without creating a file object.
  if (device_ == nullptr || !platform::IsLiveDevice(device_)) {
    openStatus_ = STATUS_NO_SUCH_DEVICE;
    return;
  }
  PFILE_OBJECT file = platform::CreateFileObject(device_, name);
  file->RelatedFileObject = related;
  platform::Request request(device_, IRP_MJ_CREATE);
  request.File(file);
  NTSTATUS status = request.Send();
  if (status == STATUS_PENDING && request.Wait()) {
    status = request.Status();
  }
  openStatus_ = status;
  // On failure the file object is freed and file_ stays null. Later calls then report an invalid
  // handle, and the destructor does nothing.
  if (!NT_SUCCESS(status)) {
    platform::DeleteFileObject(file);
    return;
  }
  file_ = file;
}

KsHandle::~KsHandle() {
  if (file_ == nullptr) {
    return;
  }
  // The close request goes only to a live device; the file object is freed either way.
  if (platform::IsLiveDevice(device_)) {
    platform::Request request(device_, IRP_MJ_CLOSE);
    request.File(file_);
    if (request.Send() == STATUS_PENDING) {
      request.Wait();
    }
  }
  platform::DeleteFileObject(file_);
}

platform::ks::PropertyReply KsHandle::Property(const platform::ks::PropertyRequest& request) const {
  platform::ks::PropertyReply reply;
  if (file_ == nullptr || !platform::IsLiveDevice(device_)) {
    reply.Status = file_ == nullptr ? STATUS_INVALID_HANDLE : STATUS_NO_SUCH_DEVICE;
    return reply;
  }
  // Node requests send KSNODEPROPERTY with the topology flag, while others send only the
  // KSPROPERTY header; the instance data follows in both cases.
  const bool node = request.Node != PCFILTER_NODE;
  KSNODEPROPERTY header = {};
  header.Property.Set = request.Set;
  header.Property.Id = request.Id;
  header.Property.Flags = request.Verb | (node ? KSPROPERTY_TYPE_TOPOLOGY : 0);
  header.NodeId = request.Node;
  const size_t headerBytes = node ? sizeof(KSNODEPROPERTY) : sizeof(KSPROPERTY);
  std::vector<uint8_t> input(headerBytes);
  std::memcpy(input.data(), &header, headerBytes);
  input.insert(input.end(), request.Instance.begin(), request.Instance.end());
  platform::Request irp(device_, IRP_MJ_DEVICE_CONTROL);
  irp.File(file_).DeviceControl(IOCTL_KS_PROPERTY, input, request.ValueSize).OutputBytes(request.Value);
  if (irp.Send() == STATUS_PENDING) {
    irp.Wait();
  }
  reply.Status = irp.Status();
  // ValueSize is the byte count the driver reported in the request's information field.
  reply.ValueSize = static_cast<ULONG>(irp.Information());
  reply.Value = irp.Output();
  return reply;
}

namespace {

// Builds a SET of the connection-state property that carries the new state.
platform::ks::PropertyRequest StateRequest(KSSTATE state) {
  platform::ks::PropertyRequest request;
  request.Set = KSPROPSETID_Connection;
  request.Id = KSPROPERTY_CONNECTION_STATE;
  request.Verb = KSPROPERTY_TYPE_SET;
  request.ValueSize = sizeof(state);
  request.Value.resize(sizeof(state));
  std::memcpy(request.Value.data(), &state, sizeof(state));
  return request;
}

// The device and subdevice name under which the port serving that miniport was registered.
bool FilterOf(IMiniportWaveRT* miniport, PDEVICE_OBJECT* device, std::u16string* subdevice) {
  // Compares port objects to find the subdevice record of the miniport's own port; returns false
  // when the port is not registered.
  platform::ks::PortRef port = platform::ks::PortOfMiniport(miniport);
  if (!port) {
    return false;
  }
  for (const platform::SubdeviceRecord& record : platform::Subdevices(port->Device())) {
    if (platform::ks::PortFrom(record.port).get() == port.get()) {
      *device = port->Device();
      *subdevice = record.name;
      return true;
    }
  }
  return false;
}

// Runs a state change that may wait for transfers in flight. On the virtual clock those
// complete only while time moves: with auto-advance it moves whenever the change waits, so the
// change runs here; without, time moves while it waits on a helper thread.
NTSTATUS WhileTimeMoves(const std::function<NTSTATUS()>& change) {
  if (platform::GetClockMode() == platform::ClockMode::Virtual && platform::AutoAdvance()) {
    return change();
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  platform::RunWhileTimeMoves([&] { status = change(); });
  return status;
}

}  // namespace

NTSTATUS KsHandle::SetState(KSSTATE state) const { return Property(StateRequest(state)).Status; }

WaveRTClient::WaveRTClient(IMiniportWaveRT* miniport, bool capture)
    : capture_(capture), filter_(platform::ComRef<IMiniportWaveRT>::Share(miniport)), unopened_(miniport) {}

WaveRTClient::~WaveRTClient() {
  // Stopping first gives a render buffer silence and takes the pin out of RUN.
  Stop();
  // A pin the device went under still runs until its handle goes, which stops it.
  const bool running = Pin().State() != KSSTATE_STOP;
  auto close = [this] {
    pinHandle_.reset();
    barePin_.reset();
    return STATUS_SUCCESS;
  };
  // A pin that is still running may wait on transfers while it closes, so the close goes through
  // WhileTimeMoves. The pin handle is released before the filter handle, whose file object it
  // relates to.
  running ? WhileTimeMoves(close) : close();
  filterHandle_.reset();
}

platform::ks::WaveRTPin& WaveRTClient::Pin() {
  platform::ks::WaveRTPin* pin = pinHandle_ ? platform::ks::PinOfFile(pinHandle_->File())
                                 : barePin_ ? &barePin_->Wave()
                                            : nullptr;
  // Before a successful open, calls go to unopened_, the miniport-level pin that Open intersects
  // against.
  return pin != nullptr ? *pin : unopened_;
}

NTSTATUS WaveRTClient::Open(const WAVEFORMATEX& wanted, ULONG bufferMs, WORD validBits) {
  // Each client opens one pin only; a second open is refused.
  if (pinHandle_ || barePin_) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Builds a range of a single point, with minimum equal to maximum for bits and rate, so the
  // intersection can only choose the wanted layout or fail.
  KSDATARANGE_AUDIO range = {};
  range.DataRange.FormatSize = sizeof(range);
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  INIT_WAVEFORMATEX_GUID(&range.DataRange.SubFormat, wanted.wFormatTag);
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  range.MaximumChannels = wanted.nChannels;
  // A range's bits are the valid bits of its formats.
  range.MinimumBitsPerSample = range.MaximumBitsPerSample = validBits != 0 ? validBits : wanted.wBitsPerSample;
  range.MinimumSampleFrequency = range.MaximumSampleFrequency = wanted.nSamplesPerSec;
  std::vector<UCHAR> format;
  NTSTATUS status = unopened_.Intersect(range, &format);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The format bytes begin with KSDATAFORMAT, and the wave format follows it.
  std::memcpy(&format_, format.data() + sizeof(KSDATAFORMAT), sizeof(format_));
  // The intersection can still change the layout. For example, a 16-bit stereo request (block 4)
  // answered with 4-byte containers (block 8) is rejected.
  if (format_.Format.nChannels != wanted.nChannels || format_.Format.nSamplesPerSec != wanted.nSamplesPerSec ||
      format_.Format.nBlockAlign != wanted.nBlockAlign) {
    return STATUS_NO_MATCH;
  }
  status = OpenPin(format);
  return NT_SUCCESS(status) ? AllocateBuffer(bufferMs) : status;
}

NTSTATUS WaveRTClient::OpenFormat(const WAVEFORMATEXTENSIBLE& format, ULONG bufferMs) {
  if (pinHandle_ || barePin_) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE data = {};
  data.DataFormat.FormatSize = sizeof(data);
  data.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  data.DataFormat.SubFormat = format.SubFormat;
  data.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  data.WaveFormatExt = format;
  std::vector<UCHAR> bytes(sizeof(data));
  std::memcpy(bytes.data(), &data, sizeof(data));
  // format_ is taken as given, without any intersection.
  format_ = format;
  const NTSTATUS status = OpenPin(bytes);
  return NT_SUCCESS(status) ? AllocateBuffer(bufferMs) : status;
}

NTSTATUS WaveRTClient::AllocateBuffer(ULONG bufferMs) {
  // Example: 48 kHz stereo at 16 bits is 192000 bytes per second, so 500 ms gives 96000 bytes. The
  // value is capped at MAXULONG.
  const uint64_t bytes = uint64_t(format_.Format.nAvgBytesPerSec) * bufferMs / 1000;
  return Pin().AllocateBuffer(static_cast<ULONG>(std::min<uint64_t>(bytes, MAXULONG)), kNotifications);
}

NTSTATUS WaveRTClient::OpenPin(const std::vector<UCHAR>& format) {
  PDEVICE_OBJECT device = nullptr;
  std::u16string subdevice;
  if (!FilterOf(filter_.get(), &device, &subdevice)) {
    // A miniport without a registered port gets its pin opened directly into barePin_, with no
    // file objects.
    return platform::ks::KsPin::Open(filter_, 0, format, &barePin_);
  }
  auto filter = std::make_unique<KsHandle>(device, subdevice);
  if (!NT_SUCCESS(filter->OpenStatus())) {
    return filter->OpenStatus();
  }
  auto pin = std::make_unique<KsHandle>(*filter, 0, format);
  if (!NT_SUCCESS(pin->OpenStatus())) {
    return pin->OpenStatus();
  }
  // The handles are kept only when both opened. On an earlier return, the unique_ptrs close
  // whatever was opened.
  filterHandle_ = std::move(filter);
  pinHandle_ = std::move(pin);
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTClient::Run() { return SetState(KSSTATE_RUN); }

NTSTATUS WaveRTClient::Stop() {
  // The USB stream goes on pulling until the stop takes effect: it must find silence there,
  // not an old lap of the buffer.
  if (!capture_ && Pin().Buffer() != nullptr) {
    ClientSampleFormat(format_).FillSilence(Pin().Buffer(), Pin().BufferSize());
  }
  return SetState(KSSTATE_STOP);
}

NTSTATUS WaveRTClient::SetState(KSSTATE state) {
  if (!pinHandle_ && !barePin_) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  auto change = [this, state] {
    return pinHandle_ ? pinHandle_->SetState(state) : barePin_->Property(StateRequest(state)).Status;
  };
  // Leaving RUN may wait on transfers in flight, so it goes through WhileTimeMoves; every other
  // change runs directly.
  return Pin().State() == KSSTATE_RUN && state != KSSTATE_RUN ? WhileTimeMoves(change) : change();
}

void WaveRTClient::Poll() {
  KSAUDIO_POSITION position = {};
  if (Pin().BufferSize() == 0 || !NT_SUCCESS(Pin().Stream()->GetPosition(&position))) {
    return;
  }
  const uint64_t size = Pin().BufferSize();
  // Example: with size 96000, last offset 95000 and new offset 1000, completed_ grows by 2000. The
  // distance is taken modulo the size, so Poll must run before the position laps the buffer again.
  completed_ += (position.PlayOffset + size - lastOffset_) % size;
  lastOffset_ = position.PlayOffset;
}

void WaveRTClient::CopyIn(const uint8_t* data, size_t bytes) {
  const size_t size = Pin().BufferSize();
  // Example: with size 1000, written_ 1900 and 300 bytes, 100 bytes go at offset 900 and 200 at
  // offset 0. Write passes at most the free room, so bytes never exceed the size.
  const size_t at = written_ % size;
  const size_t first = std::min(bytes, size - at);
  if (data != nullptr) {
    std::memcpy(Pin().Buffer() + at, data, first);
    std::memcpy(Pin().Buffer(), data + first, bytes - first);
  } else {
    const SampleFormat form = ClientSampleFormat(format_);
    form.FillSilence(Pin().Buffer() + at, first, at);
    form.FillSilence(Pin().Buffer(), bytes - first);
  }
  written_ += bytes;
}

size_t WaveRTClient::Write(const uint8_t* data, size_t bytes) {
  if (Pin().BufferSize() == 0) {
    return 0;
  }
  Poll();
  // Once the device has played past what was written it plays the silence behind it: what
  // comes next goes in at the play position.
  written_ = std::max(written_, completed_);
  // Example: with size 1000, written_ 1500 and completed_ 1200, 300 bytes are pending and the room
  // is 700.
  const uint64_t room = Pin().BufferSize() - std::min<uint64_t>(written_ - completed_, Pin().BufferSize());
  const size_t taken = static_cast<size_t>(std::min<uint64_t>(room, bytes));
  CopyIn(data, taken);
  // Behind the caller's data the device finds silence, never an old lap of the buffer.
  if (taken == bytes) {
    // When everything fits, the rest of the room is filled with silence, and written_ is wound
    // back so the next Write overwrites that silence. For example, taking 300 of 700 writes 400
    // bytes of silence and moves written_ back by 400.
    CopyIn(nullptr, static_cast<size_t>(room - taken));
    written_ -= room - taken;
  }
  return taken;
}

void WaveRTClient::Read(std::vector<uint8_t>* out) {
  if (Pin().BufferSize() == 0) {
    return;
  }
  Poll();
  const size_t size = Pin().BufferSize();
  // Appends every byte completed since the last Read, split where the buffer wraps.
  while (read_ < completed_) {
    const size_t at = read_ % size;
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(completed_ - read_, size - at));
    out->insert(out->end(), Pin().Buffer() + at, Pin().Buffer() + at + chunk);
    read_ += chunk;
  }
}

}  // namespace testbed::ks
