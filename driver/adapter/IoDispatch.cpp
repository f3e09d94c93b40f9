// Create, close and device-control requests: the feature switch on any handle, the private ASIO
// interface's requests on its own file name, everything else to PortCls.
#include "Adapter.h"
#include "AsioDeviceInterface.h"
#include "DriverTrace.h"
#include "PoolHelpers.h"

namespace {

constexpr ULONG kFeatureSwitchControl = 0x223C04;

bool IsAsioFile(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return file != nullptr && RtlEqualUnicodeString(&file->FileName, &g_AsioFileName, TRUE);
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS OpenOrClose(PDEVICE_OBJECT deviceObject, PIRP irp, bool open) {
  AudioHalInterface* hal = GetAdapterExtension(deviceObject)->Hal;
  if (hal == nullptr) return PcDispatchIrp(deviceObject, irp);
  hal->WaitDeviceReady();
  if (!IsAsioFile(irp)) return PcDispatchIrp(deviceObject, irp);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  AsioDeviceInterface* asio = nullptr;
  NTSTATUS status = hal->QueryInterface(IID_AsioDeviceInterface, reinterpret_cast<PVOID*>(&asio));
  if (NT_SUCCESS(status)) {
    status = open ? asio->Open(file) : asio->Close(file);
    asio->Release();
  }
  if (!NT_SUCCESS(status)) status = STATUS_UNSUCCESSFUL;
  return CompleteRequest(irp, status, 0);
}

// One buffered ASIO request: its buffer, lengths and the answer being built.
struct AsioRequest {
  AsioDeviceInterface* asio;
  PFILE_OBJECT file;
  PIRP irp;
  PVOID buffer;
  ULONG in;
  ULONG out;
  ULONG_PTR information;
};

using AsioHandler = NTSTATUS (*)(AsioRequest& request);

NTSTATUS NeedsInput(const AsioRequest& r, ULONG bytes) { return r.in >= bytes ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER; }
NTSTATUS NeedsOutput(const AsioRequest& r, ULONG bytes) { return r.out >= bytes ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL; }
ULONG InputDword(const AsioRequest& r) { return *static_cast<const ULONG*>(r.buffer); }

// A user event handle: 4 bytes from a 32-bit caller (zero-extended), 8 bytes otherwise.
NTSTATUS ReadHandle(const AsioRequest& r, HANDLE* handle) {
  if (IoIs32bitProcess(r.irp)) {
    if (r.in != sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    *handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(InputDword(r)));
  } else {
    if (r.in != sizeof(ULONGLONG)) return STATUS_INVALID_PARAMETER;
    *handle = *static_cast<HANDLE*>(r.buffer);
  }
  return STATUS_SUCCESS;
}

NTSTATUS LengthQuery(AsioRequest& r, NTSTATUS (AsioDeviceInterface::*operation)(PFILE_OBJECT, PVOID, ULONG*)) {
  ULONG length = r.out;
  const NTSTATUS status = (r.asio->*operation)(r.file, r.buffer, &length);
  r.information = length;
  return status;
}

NTSTATUS GetDriverName(AsioRequest& r) { return LengthQuery(r, &AsioDeviceInterface::GetDriverName); }
NTSTATUS GetSampleTypes(AsioRequest& r) { return LengthQuery(r, &AsioDeviceInterface::GetSampleTypes); }
NTSTATUS GetLatencyTable(AsioRequest& r) { return LengthQuery(r, &AsioDeviceInterface::GetLatencyTable); }

NTSTATUS GetChannels(AsioRequest& r) {
  r.information = r.out;
  return r.asio->GetChannels(r.file, r.buffer, r.out);
}

NTSTATUS GetChannelInfo(AsioRequest& r) {
  r.information = r.out;
  return r.asio->GetChannelInfo(r.file, r.buffer, r.out);
}

NTSTATUS SetNotifyEvent(AsioRequest& r) {
  HANDLE handle = nullptr;
  const NTSTATUS status = ReadHandle(r, &handle);
  return NT_SUCCESS(status) ? r.asio->SetNotifyEvent(r.file, &handle) : status;
}

NTSTATUS GetOwnerFlag(AsioRequest& r) {
  if (r.in == 0 && r.out == 0) {
    r.information = sizeof(ULONG);
    return STATUS_BUFFER_OVERFLOW;
  }
  NTSTATUS status = NeedsOutput(r, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  r.information = sizeof(ULONG);
  return r.asio->GetOwnerFlag(r.file, r.buffer);
}

NTSTATUS SetSampleType(AsioRequest& r) {
  const NTSTATUS status = NeedsInput(r, sizeof(ULONG));
  return NT_SUCCESS(status) ? r.asio->SetSampleType(r.file, InputDword(r)) : status;
}

NTSTATUS GetBufferFrames(AsioRequest& r) {
  const NTSTATUS status = NeedsOutput(r, 8);
  if (!NT_SUCCESS(status)) return status;
  r.information = r.out;
  return r.asio->GetBufferFrames(r.file, r.buffer);
}

NTSTATUS SetLatency(AsioRequest& r) {
  NTSTATUS status = NeedsInput(r, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  status = r.asio->SetLatency(r.file, InputDword(r));
  return r.out >= 8 ? GetBufferFrames(r) : status;
}

NTSTATUS GetSampleRate(AsioRequest& r) {
  const NTSTATUS status = NeedsOutput(r, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  r.information = r.out;
  return r.asio->GetSampleRate(r.file, r.buffer);
}

NTSTATUS CanSampleRate(AsioRequest& r) {
  const NTSTATUS status = NeedsInput(r, sizeof(ULONG));
  return NT_SUCCESS(status) ? r.asio->CanSampleRate(r.file, r.buffer) : status;
}

NTSTATUS SetSampleRate(AsioRequest& r) {
  const NTSTATUS status = NeedsInput(r, sizeof(ULONG));
  return NT_SUCCESS(status) ? r.asio->SetSampleRate(r.file, r.buffer) : status;
}

NTSTATUS GetBufferSize(AsioRequest& r) {
  const NTSTATUS status = NeedsOutput(r, 16);
  if (!NT_SUCCESS(status)) return status;
  r.information = r.out;
  return r.asio->GetBufferSize(r.file, r.buffer);
}

// A 32-bit caller gets its ring addresses as 4-byte entries: the operation fills 8-byte ones
// into a temporary buffer of twice the output length, which are then narrowed.
NTSTATUS CreateBuffers(AsioRequest& r) {
  if (r.in == 0) return STATUS_INVALID_PARAMETER;
  if (!IoIs32bitProcess(r.irp)) {
    ULONG length = r.out;
    const NTSTATUS status = r.asio->CreateBuffers(r.file, r.buffer, r.in, r.buffer, &length);
    r.information = length;
    return status;
  }
  const ULONGLONG wide = 2ULL * r.out;
  if (wide > MAXULONG) return STATUS_INVALID_PARAMETER;
  auto* temporary = static_cast<ULONGLONG*>(AllocateZeroedPool(static_cast<SIZE_T>(wide), PagedPool, kAdapterTag));
  if (temporary == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG length = static_cast<ULONG>(wide);
  const NTSTATUS status = r.asio->CreateBuffers(r.file, r.buffer, r.in, temporary, &length);
  if (NT_SUCCESS(status)) {
    const ULONG entries = (length < wide ? length : static_cast<ULONG>(wide)) / sizeof(ULONGLONG);
    auto* narrow = static_cast<ULONG*>(r.buffer);
    for (ULONG i = 0; i < entries; ++i) narrow[i] = static_cast<ULONG>(temporary[i]);
    r.information = entries * sizeof(ULONG);
  }
  FreeTaggedPool(temporary);
  return status;
}

NTSTATUS DisposeBuffers(AsioRequest& r) { return r.asio->DisposeBuffers(r.file); }

NTSTATUS Start(AsioRequest& r) {
  HANDLE handle = nullptr;
  const NTSTATUS status = ReadHandle(r, &handle);
  return NT_SUCCESS(status) ? r.asio->Start(r.file, &handle) : status;
}

NTSTATUS Stop(AsioRequest& r) { return r.in != 0 ? STATUS_INVALID_PARAMETER : r.asio->Stop(r.file, r.irp); }

NTSTATUS ClearNotifyEvent(AsioRequest& r) {
  return r.in != 0 ? STATUS_INVALID_PARAMETER : r.asio->ClearNotifyEvent(r.file);
}

NTSTATUS CheckAndSetMode(AsioRequest& r) {
  const NTSTATUS status = NeedsInput(r, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  r.asio->CheckMode(r.file, r.buffer);
  return r.asio->SetMode(r.file, r.buffer);
}

NTSTATUS SetMode(AsioRequest& r) {
  const NTSTATUS status = NeedsInput(r, sizeof(ULONG));
  return NT_SUCCESS(status) ? r.asio->SetMode(r.file, r.buffer) : status;
}

NTSTATUS GetMode(AsioRequest& r) {
  const NTSTATUS status = NeedsOutput(r, sizeof(ULONG));
  if (!NT_SUCCESS(status)) return status;
  r.information = sizeof(ULONG);
  return r.asio->GetMode(r.file, r.buffer);
}

struct AsioControl {
  ULONG code;
  AsioHandler handler;
};

// code: operation (FILE_DEVICE_SOUND, METHOD_BUFFERED, functions 0x800 to 0x816, 0x812 unused)
constexpr AsioControl kAsioControls[] = {
    {0x1D6000, GetDriverName},   {0x1D6004, GetChannels},     {0x1DE008, GetChannelInfo},
    {0x1D600C, GetSampleTypes},  {0x1D6010, GetLatencyTable}, {0x1DA014, SetNotifyEvent},
    {0x1D6018, GetOwnerFlag},    {0x1DA01C, SetSampleType},   {0x1DA020, SetLatency},
    {0x1D6024, GetBufferFrames}, {0x1D6028, GetSampleRate},   {0x1DA02C, CanSampleRate},
    {0x1DA030, SetSampleRate},   {0x1D6034, GetBufferSize},   {0x1DE038, CreateBuffers},
    {0x1DA03C, DisposeBuffers},  {0x1DA040, Start},           {0x1DA044, Stop},
    {0x1DA04C, ClearNotifyEvent}, {0x1DA050, CheckAndSetMode}, {0x1DA054, SetMode},
    {0x1D6058, GetMode},
};

AsioHandler FindAsioHandler(ULONG code) {
  for (const auto& control : kAsioControls) {
    if (control.code == code) return control.handler;
  }
  return nullptr;
}

// Whenever a system buffer exists, no answer reports more bytes than the caller's output holds:
// a size query that needs more becomes STATUS_BUFFER_TOO_SMALL. Without buffers the needed size
// is the answer itself. Errors report no bytes.
void SettleInformation(AsioRequest& r, NTSTATUS& status) {
  if (NT_ERROR(status)) {
    r.information = 0;
    return;
  }
  const bool systemBuffer = r.in != 0 || r.out != 0;
  if (systemBuffer && r.information > r.out) {
    status = STATUS_BUFFER_TOO_SMALL;
    r.information = 0;
  }
}

NTSTATUS DispatchAsioControl(AudioHalInterface* hal, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  AsioRequest request{nullptr,
                      stack->FileObject,
                      irp,
                      irp->AssociatedIrp.SystemBuffer,
                      stack->Parameters.DeviceIoControl.InputBufferLength,
                      stack->Parameters.DeviceIoControl.OutputBufferLength,
                      0};
  irp->IoStatus.Information = 0;
  if (!NT_SUCCESS(hal->QueryInterface(IID_AsioDeviceInterface, reinterpret_cast<PVOID*>(&request.asio)))) {
    return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  const AsioHandler handler = FindAsioHandler(stack->Parameters.DeviceIoControl.IoControlCode);
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (handler != nullptr) {
    const bool needsBuffer = request.in != 0 || request.out != 0;
    status = needsBuffer && request.buffer == nullptr ? STATUS_INVALID_PARAMETER : handler(request);
  }
  request.asio->Release();
  if (status == STATUS_PENDING) return status;  // a held stop request, completed on the return to D0
  SettleInformation(request, status);
  return CompleteRequest(irp, status, request.information);
}

NTSTATUS FeatureSwitch(AudioHalInterface* hal, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) || irp->AssociatedIrp.SystemBuffer == nullptr) {
    return CompleteRequest(irp, STATUS_INVALID_PARAMETER, 0);
  }
  const ULONG value = *static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer);
  const NTSTATUS status = hal->SetFeatureSwitch(value != 0) != STATUS_SUCCESS ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
  return CompleteRequest(irp, status, 0);
}

}  // namespace

NTSTATUS CreateHandler(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  return OpenOrClose(deviceObject, irp, true);
}

NTSTATUS CloseHandler(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  return OpenOrClose(deviceObject, irp, false);
}

NTSTATUS DeviceControlHandler(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  AudioHalInterface* hal = GetAdapterExtension(deviceObject)->Hal;
  if (hal == nullptr) return PcDispatchIrp(deviceObject, irp);
  hal->WaitDeviceReady();
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == kFeatureSwitchControl) {
    return FeatureSwitch(hal, irp);
  }
  if (!IsAsioFile(irp)) return PcDispatchIrp(deviceObject, irp);
  return DispatchAsioControl(hal, irp);
}
