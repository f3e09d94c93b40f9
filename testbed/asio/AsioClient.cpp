/*
 * Acts as a user-mode client of an audio device's private ASIO interface, inside a user process
 * the platform layer creates for it. Open finds the interface's device and sends a create request
 * from that process. Control then sends device-control requests on the stored file object and
 * collects the status, information and output. CreateBuffers keeps the ring addresses the driver
 * returns in the process's address space, and Header and Data map them back through that process.
 * Close, Abandon and DisposeBuffers forget the ring addresses.
 */
#include "asio/AsioClient.h"

#include <cstring>

namespace testbed::asio {
namespace {

const std::u16string kReferenceString = u"AbASIOPrivateInterface";

// Picks the first interface record that is enabled, carries the ASIO reference string and has a
// live PDO, and returns the top of that device's stack. It returns nullptr when there is none,
// which Open reports as STATUS_OBJECT_NAME_NOT_FOUND.
PDEVICE_OBJECT AsioInterfaceDevice() {
  for (const auto& record : platform::DeviceInterfaces()) {
    if (record.enabled && record.referenceString == kReferenceString && platform::IsLiveDevice(record.pdo)) {
      return platform::TopOfStack(record.pdo);
    }
  }
  return nullptr;
}

}  // namespace

ULONG Answer::Dword(size_t index) const {
  ULONG value = 0;
  // Copies 4 bytes at index*4 in host order; index 1 needs at least 8 output bytes, and anything
  // shorter gives 0.
  if ((index + 1) * 4 <= output.size()) std::memcpy(&value, output.data() + index * 4, 4);
  return value;
}

// Each value takes 4 host-order bytes, so {1, 2} gives 8 bytes.
std::vector<uint8_t> DwordBytes(std::initializer_list<ULONG> values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  size_t i = 0;
  for (ULONG value : values) std::memcpy(bytes.data() + 4 * i++, &value, 4);
  return bytes;
}

std::vector<uint8_t> CreateBuffersInput(ULONG bufferLength, const std::vector<AsioBufferEntry>& entries) {
  const AsioCreateBuffersHeader header{0, static_cast<ULONG>(entries.size()), bufferLength};
  // The header is followed directly by the raw bytes of the entries, so the layouts of the two
  // structs define the input format.
  std::vector<uint8_t> bytes(sizeof(header) + entries.size() * sizeof(AsioBufferEntry));
  std::memcpy(bytes.data(), &header, sizeof(header));
  // The copy is skipped for an empty list because data() of an empty vector may be null.
  if (!entries.empty())
    std::memcpy(bytes.data() + sizeof(header), entries.data(), entries.size() * sizeof(AsioBufferEntry));
  return bytes;
}

AsioClient::AsioClient(bool is32Bit) : is32Bit_(is32Bit), process_(platform::CreateUserProcess(is32Bit)) {}

AsioClient::~AsioClient() {
  // A client destroyed while open still sends its close request and frees its file object.
  if (file_ != nullptr) Close();
}

NTSTATUS AsioClient::Open() {
  device_ = AsioInterfaceDevice();
  if (device_ == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  PFILE_OBJECT file = platform::CreateFileObject(device_, u"\\" + kReferenceString);
  platform::Request request(device_, IRP_MJ_CREATE);
  request.File(file).FromProcess(process_);
  NTSTATUS status = request.Send();
  // If Wait returns false, the status stays STATUS_PENDING; NT_SUCCESS counts that as success, so
  // the file is kept.
  if (status == STATUS_PENDING && request.Wait()) status = request.Status();
  if (!NT_SUCCESS(status)) {
    // On failure nothing else holds the new file object, so it is deleted here.
    platform::DeleteFileObject(file);
    return status;
  }
  file_ = file;
  return status;
}

NTSTATUS AsioClient::Close() {
  if (file_ == nullptr) return STATUS_INVALID_HANDLE;
  NTSTATUS status = STATUS_SUCCESS;
  // The close follows the same send-and-wait steps as Open. Afterwards the file object is deleted
  // and the rings are dropped, whatever status the close returned.
  platform::RunWhileTimeMoves([&] {
    platform::Request request(device_, IRP_MJ_CLOSE);
    request.File(file_).FromProcess(process_);
    status = request.Send();
    if (status == STATUS_PENDING && request.Wait()) status = request.Status();
  });
  platform::DeleteFileObject(file_);
  file_ = nullptr;
  rings_.clear();
  return status;
}

void AsioClient::Abandon() {
  // Unlike Close, this sends nothing to the driver and only drops local state.
  if (file_ != nullptr) platform::DeleteFileObject(file_);
  file_ = nullptr;
  rings_.clear();
}

std::unique_ptr<platform::Request> AsioClient::Send(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength) {
  // The caller owns the returned request and may Wait on it or read its results later.
  auto request = std::make_unique<platform::Request>(device_, IRP_MJ_DEVICE_CONTROL);
  request->File(file_).FromProcess(process_).DeviceControl(code, input, outputLength);
  request->Send();
  return request;
}

Answer AsioClient::Control(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength) {
  std::unique_ptr<platform::Request> request;
  platform::RunWhileTimeMoves([&] { request = Send(code, input, outputLength); });
  Answer answer;
  // A request that neither completed nor finished its wait leaves the Answer at its defaults:
  // STATUS_UNSUCCESSFUL and no output.
  if (!request->Completed() && !request->Wait()) return answer;
  answer.status = request->Status();
  answer.information = request->Information();
  answer.output = request->Output();
  return answer;
}

std::vector<uint8_t> AsioClient::HandleBytes(HANDLE handle) const {
  const auto value = reinterpret_cast<ULONG_PTR>(handle);
  // The handle takes 4 bytes for a 32-bit process and 8 otherwise, matching the caller width the
  // driver expects.
  std::vector<uint8_t> bytes(is32Bit_ ? 4 : 8);
  std::memcpy(bytes.data(), &value, bytes.size());
  return bytes;
}

NTSTATUS AsioClient::SetNotifyEvent() {
  HANDLE handle = platform::CreateUserEvent(process_, SynchronizationEvent, &notify_);
  return Control(kSetNotifyEvent, HandleBytes(handle), 0).status;
}

NTSTATUS AsioClient::CreateBuffers(ULONG bufferLength, const std::vector<AsioBufferEntry>& entries) {
  ULONG streams = 0;
  // The first DWORD of the channel answer sizes the output at one pointer per stream; 6 streams in
  // a 64-bit process ask for 48 bytes. If the query fails, streams stays 0.
  const Answer channels = Control(kGetChannels, {}, 16);
  if (NT_SUCCESS(channels.status)) streams = channels.Dword(0);
  const ULONG width = is32Bit_ ? 4 : 8;
  const Answer answer = Control(kCreateBuffers, CreateBuffersInput(bufferLength, entries), streams * width);
  // The rings are cleared before the status check, so a failed CreateBuffers leaves no old
  // addresses behind.
  rings_.clear();
  if (!NT_SUCCESS(answer.status)) return answer.status;
  // Only whole pointers inside the reported information length are read; a trailing partial
  // pointer is dropped.
  for (size_t offset = 0; offset + width <= answer.information; offset += width) {
    ULONG_PTR address = 0;
    std::memcpy(&address, answer.output.data() + offset, width);
    rings_.push_back(address);
  }
  return answer.status;
}

AsioRingHeader* AsioClient::Header(size_t ring) const {
  if (ring >= rings_.size()) return nullptr;
  // An index past the known rings gives null; otherwise only the header's size is mapped.
  return static_cast<AsioRingHeader*>(platform::UserMappingView(process_, rings_[ring], sizeof(AsioRingHeader)));
}

uint8_t* AsioClient::Data(size_t ring) const {
  AsioRingHeader* header = Header(ring);
  if (header == nullptr) return nullptr;
  // The data starts right after the header, and its length is the header's Size, read through the
  // process mapping.
  return static_cast<uint8_t*>(
      platform::UserMappingView(process_, rings_[ring] + sizeof(AsioRingHeader), header->Size));
}

NTSTATUS AsioClient::Start() {
  // switch_ gets the kernel event behind the handle that Start passes to the driver.
  HANDLE handle = platform::CreateUserEvent(process_, SynchronizationEvent, &switch_);
  return Control(kStart, HandleBytes(handle), 0).status;
}

NTSTATUS AsioClient::Stop() { return Control(kStop, {}, 0).status; }

NTSTATUS AsioClient::DisposeBuffers() {
  const NTSTATUS status = Control(kDisposeBuffers, {}, 0).status;
  // When dispose fails, the rings are kept, since the buffers may still exist.
  if (NT_SUCCESS(status)) rings_.clear();
  return status;
}

}  // namespace testbed::asio
