// The WaveRT port's side of a pin: cyclic buffer pages handed out through IPortWaveRTStream,
// the state sequence and the teardown order of a pin that closes.
#include <cstring>

#include <testing/ks_port.h>
#include <testing/platform.h>

namespace platform::ks {
namespace {

// Requests whose highest acceptable address is below this limit are refused.
constexpr ULONG64 kHighestBufferAddress = 0x00000000FFFFFFFFULL;

}  // namespace

// MDLs left over are freed after the report. Their memory goes when the map is destroyed with the
// object.
PortWaveRTStream::~PortWaveRTStream() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pages_.empty()) {
    ReportViolation("WaveRT port stream closed with %zu buffer allocations outstanding", pages_.size());
    for (auto& [mdl, pages] : pages_) {
      IoFreeMdl(mdl);
    }
  }
}

NTSTATUS PortWaveRTStream::QueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
    *object = static_cast<IPortWaveRTStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

ULONG PortWaveRTStream::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

// Never deletes the object: the count only tracks references, and a count below zero is reported.
ULONG PortWaveRTStream::Release() {
  const LONG refs = InterlockedDecrement(&refs_);
  if (refs < 0) {
    ReportViolation("WaveRT port stream released more often than referenced");
  }
  return static_cast<ULONG>(refs);
}

PMDL PortWaveRTStream::AllocatePagesForMdl(PHYSICAL_ADDRESS highAddress, SIZE_T totalBytes) {
  // Zero bytes, more than MAXULONG bytes, or a high limit under kHighestBufferAddress give null.
  if (static_cast<ULONG64>(highAddress.QuadPart) < kHighestBufferAddress || totalBytes == 0 || totalBytes > MAXULONG) {
    return nullptr;
  }
  auto memory = std::unique_ptr<UCHAR[]>(new (std::nothrow) UCHAR[totalBytes]());
  if (memory == nullptr) {
    return nullptr;
  }
  PMDL mdl = IoAllocateMdl(memory.get(), static_cast<ULONG>(totalBytes), FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    // On this path the unique_ptr still frees the memory.
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The allocation is recorded as unmapped and owned by the map until FreePagesFromMdl.
  pages_[mdl] = {std::move(memory), totalBytes, false};
  return mdl;
}

PMDL PortWaveRTStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS highAddress,
                                                     SIZE_T totalBytes) {
  // The low address is ignored, and contiguous requests are served like ordinary ones.
  return AllocatePagesForMdl(highAddress, totalBytes);
}

PVOID PortWaveRTStream::MapAllocatedPages(PMDL mdl, MEMORY_CACHING_TYPE) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pages_.find(mdl);
  if (found == pages_.end()) {
    ReportViolation("MapAllocatedPages on an MDL this port stream did not allocate");
    return nullptr;
  }
  // A second mapping is reported but still returns the same address.
  if (found->second.Mapped) {
    ReportViolation("MapAllocatedPages on pages that are already mapped");
  }
  // A one-shot failure: the flag is cleared, and the next call maps normally.
  if (failNextMapping_) {
    failNextMapping_ = false;
    return nullptr;
  }
  found->second.Mapped = true;
  return found->second.Memory.get();
}

void PortWaveRTStream::UnmapAllocatedPages(PVOID baseAddress, PMDL mdl) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pages_.find(mdl);
  // The MDL must be known, mapped, and unmapped at the very address that mapping returned.
  if (found == pages_.end() || !found->second.Mapped || found->second.Memory.get() != baseAddress) {
    ReportViolation("UnmapAllocatedPages without a matching mapping");
    return;
  }
  found->second.Mapped = false;
}

void PortWaveRTStream::FreePagesFromMdl(PMDL mdl) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pages_.find(mdl);
  if (found == pages_.end()) {
    ReportViolation("FreePagesFromMdl on an MDL this port stream did not allocate");
    return;
  }
  // Still-mapped pages are reported and then freed anyway.
  if (found->second.Mapped) {
    ReportViolation("FreePagesFromMdl on pages that are still mapped");
  }
  IoFreeMdl(mdl);
  pages_.erase(found);
}

ULONG PortWaveRTStream::GetPhysicalPagesCount(PMDL mdl) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pages_.find(mdl);
  // Rounds up to whole pages: 10000 bytes with 4096-byte pages gives (10000 + 4095) / 4096 = 3. An
  // unknown MDL gives 0.
  return found == pages_.end() ? 0 : static_cast<ULONG>((found->second.Bytes + PAGE_SIZE - 1) / PAGE_SIZE);
}

PHYSICAL_ADDRESS PortWaveRTStream::GetPhysicalPageAddress(PMDL mdl, ULONG index) {
  PHYSICAL_ADDRESS address = {};
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pages_.find(mdl);
  if (found != pages_.end()) {
    // The address is the allocation's virtual address plus index pages, so index 2 with 4096-byte
    // pages is base + 8192. An unknown MDL gives zero.
    address.QuadPart =
        static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(found->second.Memory.get()) + ULONG64(index) * PAGE_SIZE);
  }
  return address;
}

size_t PortWaveRTStream::OutstandingAllocations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pages_.size();
}

PUCHAR PortWaveRTStream::MappedAddress(PMDL mdl) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = pages_.find(mdl);
  // Null for an unknown MDL and for pages that are not mapped.
  return found == pages_.end() || !found->second.Mapped ? nullptr : found->second.Memory.get();
}

WaveRTPin::WaveRTPin(IMiniportWaveRT* miniport) : miniport_(miniport) {}

// Teardown runs in order: step the stream down to stop, free the buffer, release the notification
// interface, then the stream. After that no reference to the port stream may remain.
WaveRTPin::~WaveRTPin() {
  if (stream_ != nullptr) {
    SetState(KSSTATE_STOP);
    FreeBuffer();
    if (notification_ != nullptr) {
      notification_->Release();
      notification_ = nullptr;
    }
    stream_->Release();
    stream_ = nullptr;
  }
  if (portStream_.References() != 0) {
    ReportViolation("WaveRT stream kept %d references to its port stream", portStream_.References());
  }
}

NTSTATUS WaveRTPin::Intersect(const KSDATARANGE_AUDIO& clientRange, std::vector<UCHAR>* format) {
  PPCFILTER_DESCRIPTOR filter = nullptr;
  NTSTATUS status = miniport_->GetDescription(&filter);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Only the first pin descriptor of the filter is searched.
  const auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(filter->Pins);
  status = STATUS_NO_MATCH;
  for (ULONG i = 0; i < pin->KsPinDescriptor.DataRangesCount; ++i) {
    PKSDATARANGE own = pin->KsPinDescriptor.DataRanges[i];
    // A range with attributes is followed in the list by its attribute list.
    const bool attributed = (own->Flags & KSDATARANGE_ATTRIBUTES) != 0;
    const bool matches =
        own->FormatSize >= sizeof(KSDATARANGE_AUDIO) && IsEqualGUID(own->SubFormat, clientRange.DataRange.SubFormat);
    if (attributed) {
      // Skips the attribute list that follows an attributed range, so it is not read as a range.
      ++i;
    }
    if (!matches) {
      continue;
    }
    ULONG length = 0;
    // A size query first: only STATUS_BUFFER_OVERFLOW with a length leads on to the second call,
    // which fills the format.
    status =
        miniport_->DataRangeIntersection(0, const_cast<PKSDATARANGE>(&clientRange.DataRange), own, 0, nullptr, &length);
    if (status != STATUS_BUFFER_OVERFLOW) {
      continue;
    }
    format->assign(length, 0);
    status = miniport_->DataRangeIntersection(0, const_cast<PKSDATARANGE>(&clientRange.DataRange), own, length,
                                              format->data(), &length);
    if (NT_SUCCESS(status)) {
      format->resize(length);
      return status;
    }
  }
  // STATUS_NO_MATCH when no range had the client's subformat. Otherwise the last intersection
  // status is returned.
  return status;
}

NTSTATUS WaveRTPin::Open(ULONG pin, bool capture, const std::vector<UCHAR>& format) {
  // Fails if a stream is already open or the format is shorter than a KSDATAFORMAT.
  if (stream_ != nullptr || format.size() < sizeof(KSDATAFORMAT)) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // KS hands the miniport a copy that holds FormatSize bytes (and any attribute list after it).
  auto* dataFormat = reinterpret_cast<PKSDATAFORMAT>(const_cast<UCHAR*>(format.data()));
  if (dataFormat->FormatSize > format.size()) {
    return STATUS_INVALID_PARAMETER;
  }
  // The miniport gets its own copy, so it cannot alter the caller's format.
  std::vector<UCHAR> copy(format);
  NTSTATUS status = miniport_->NewStream(&stream_, &portStream_, pin, capture ? TRUE : FALSE,
                                         reinterpret_cast<PKSDATAFORMAT>(copy.data()));
  if (!NT_SUCCESS(status)) {
    stream_ = nullptr;
    return status;
  }
  // The notification interface is optional. Without it, only AllocateBuffer with no notifications
  // works.
  if (!NT_SUCCESS(
          stream_->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<PVOID*>(&notification_)))) {
    notification_ = nullptr;
  }
  state_ = KSSTATE_STOP;
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTPin::SetState(KSSTATE target) {
  if (stream_ == nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  while (state_ != target) {
    // Steps one state at a time, so going from STOP to RUN calls the stream with ACQUIRE, PAUSE,
    // then RUN. A failure leaves state_ at the last state reached.
    const KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
    const NTSTATUS status = stream_->SetState(next);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    state_ = next;
  }
  return STATUS_SUCCESS;
}

NTSTATUS WaveRTPin::AllocateBuffer(ULONG requestedBytes, ULONG notificationCount) {
  if (stream_ == nullptr || mdl_ != nullptr) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  ULONG actual = 0;
  ULONG offset = 0;
  MEMORY_CACHING_TYPE cache = MmNonCached;
  NTSTATUS status = STATUS_SUCCESS;
  // Remembers which path allocated, so FreeBuffer calls the matching free.
  withNotification_ = notificationCount != 0;
  if (withNotification_) {
    if (notification_ == nullptr) {
      return STATUS_NOT_SUPPORTED;
    }
    status = notification_->AllocateBufferWithNotification(notificationCount, requestedBytes, &mdl_, &actual, &offset,
                                                           &cache);
  } else {
    status = stream_->AllocateAudioBuffer(requestedBytes, &mdl_, &actual, &offset, &cache);
  }
  if (!NT_SUCCESS(status)) {
    mdl_ = nullptr;
    return status;
  }
  // Null if the miniport did not map the pages through the port stream.
  buffer_ = portStream_.MappedAddress(mdl_);
  bufferSize_ = actual;
  return STATUS_SUCCESS;
}

void WaveRTPin::FreeBuffer() {
  if (mdl_ == nullptr) {
    return;
  }
  if (withNotification_) {
    notification_->FreeBufferWithNotification(mdl_, bufferSize_);
  } else {
    stream_->FreeAudioBuffer(mdl_, bufferSize_);
  }
  mdl_ = nullptr;
  buffer_ = nullptr;
  bufferSize_ = 0;
}

}  // namespace platform::ks
