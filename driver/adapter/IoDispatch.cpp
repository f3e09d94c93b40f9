// Create, close and device-control requests: the feature switch on any handle, the private ASIO
// interface's requests on its own file name, everything else to PortCls.
#include "adapter/Adapter.h"
#include "asio/AsioDeviceInterface.h"
#include "common/DriverTrace.h"
#include "common/PoolHelpers.h"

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

NTSTATUS OpenOrCloseAsio(AudioHalInterface* hal, PIRP irp, bool open) {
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

NTSTATUS OpenOrClose(PDEVICE_OBJECT deviceObject, PIRP irp, bool open) {
  AudioHalInterface* hal = ReferenceStartedHal(deviceObject);
  if (hal == nullptr) return PcDispatchIrp(deviceObject, irp);
  hal->WaitDeviceReady();
  const NTSTATUS status = IsAsioFile(irp) ? OpenOrCloseAsio(hal, irp, open) : PcDispatchIrp(deviceObject, irp);
  hal->Release();
  return status;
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

ULONG InputDword(const AsioRequest& r) { return *static_cast<const ULONG*>(r.buffer); }

// A user event handle: 4 bytes from a 32-bit caller (zero-extended), 8 bytes otherwise.
HANDLE ReadHandle(const AsioRequest& r) {
  if (IoIs32bitProcess(r.irp)) return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(InputDword(r)));
  return *static_cast<HANDLE*>(r.buffer);
}

NTSTATUS LengthQuery(AsioRequest& r, NTSTATUS (AsioDeviceInterface::*operation)(PFILE_OBJECT, PVOID, ULONG*)) {
  ULONG length = r.out;
  const NTSTATUS status = (r.asio->*operation)(r.file, r.buffer, &length);
  r.information = length;
  return status;
}

// Runs an operation that writes a fixed record; Information is what it wrote.
NTSTATUS Writes(AsioRequest& r, ULONG bytes, NTSTATUS status) {
  if (NT_SUCCESS(status)) r.information = bytes;
  return status;
}

NTSTATUS GetDriverName(AsioRequest& r) { return LengthQuery(r, &AsioDeviceInterface::GetDriverName); }
NTSTATUS GetSampleTypes(AsioRequest& r) { return LengthQuery(r, &AsioDeviceInterface::GetSampleTypes); }
NTSTATUS GetLatencyTable(AsioRequest& r) { return LengthQuery(r, &AsioDeviceInterface::GetLatencyTable); }
NTSTATUS GetChannels(AsioRequest& r) { return Writes(r, 16, r.asio->GetChannels(r.file, r.buffer, r.out)); }
NTSTATUS GetChannelInfo(AsioRequest& r) { return Writes(r, 52, r.asio->GetChannelInfo(r.file, r.buffer, r.out)); }
NTSTATUS GetOwnerFlag(AsioRequest& r) { return Writes(r, sizeof(ULONG), r.asio->GetOwnerFlag(r.file, r.buffer)); }
NTSTATUS GetBufferFrames(AsioRequest& r) { return Writes(r, 8, r.asio->GetBufferFrames(r.file, r.buffer)); }
NTSTATUS GetSampleRate(AsioRequest& r) { return Writes(r, sizeof(ULONG), r.asio->GetSampleRate(r.file, r.buffer)); }
NTSTATUS GetBufferSize(AsioRequest& r) { return Writes(r, 16, r.asio->GetBufferSize(r.file, r.buffer)); }
NTSTATUS GetMode(AsioRequest& r) { return Writes(r, sizeof(ULONG), r.asio->GetMode(r.file, r.buffer)); }

NTSTATUS SetNotifyEvent(AsioRequest& r) {
  HANDLE handle = ReadHandle(r);
  return r.asio->SetNotifyEvent(r.file, &handle);
}

NTSTATUS SetSampleType(AsioRequest& r) { return r.asio->SetSampleType(r.file, InputDword(r)); }

// The buffer length for the new latency follows only when the latency was taken.
NTSTATUS SetLatency(AsioRequest& r) {
  const NTSTATUS status = r.asio->SetLatency(r.file, InputDword(r));
  return NT_SUCCESS(status) && r.out >= 8 ? GetBufferFrames(r) : status;
}

NTSTATUS CanSampleRate(AsioRequest& r) { return r.asio->CanSampleRate(r.file, r.buffer); }
NTSTATUS SetSampleRate(AsioRequest& r) { return r.asio->SetSampleRate(r.file, r.buffer); }

// A 32-bit caller gets its ring addresses as 4-byte entries: the operation fills 8-byte ones
// into a temporary buffer of twice the output length, which are then narrowed.
NTSTATUS CreateBuffers(AsioRequest& r) {
  if (!IoIs32bitProcess(r.irp)) {
    ULONG length = r.out;
    const NTSTATUS status = r.asio->CreateBuffers(r.file, r.buffer, r.in, r.buffer, &length);
    r.information = length;
    return status;
  }
  const ULONGLONG wide = 2ULL * r.out;
  if (wide > MAXULONG) return STATUS_INVALID_PARAMETER;
  auto* temporary = static_cast<ULONGLONG*>(AllocateZeroedPool(static_cast<SIZE_T>(wide), PagedPool, kTagAdapter));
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
  HANDLE handle = ReadHandle(r);
  return r.asio->Start(r.file, &handle);
}

NTSTATUS Stop(AsioRequest& r) { return r.asio->Stop(r.file, r.irp); }
NTSTATUS ClearNotifyEvent(AsioRequest& r) { return r.asio->ClearNotifyEvent(r.file); }

NTSTATUS CheckAndSetMode(AsioRequest& r) {
  r.asio->CheckMode(r.file, r.buffer);
  return r.asio->SetMode(r.file, r.buffer);
}

NTSTATUS SetMode(AsioRequest& r) { return r.asio->SetMode(r.file, r.buffer); }

// What the dispatcher checks before an operation runs.
enum class AsioCheck : UCHAR {
  None,       // the operation checks its own lengths (size queries may come without buffers)
  NoInput,    // input where none is allowed
  Handle,     // exactly one user handle of the caller's width
  OwnerFlag,  // a size query without buffers answers the size
};

struct AsioControl {
  ULONG code;
  AsioCheck check;
  ULONG minInput;
  ULONG minOutput;
  AsioHandler handler;
};

// code (FILE_DEVICE_SOUND, METHOD_BUFFERED, functions 0x800 to 0x816, 0x812 unused), check,
// least input, least output, operation
constexpr AsioControl kAsioControls[] = {
    {0x1D6000, AsioCheck::None, 0, 0, GetDriverName},
    {0x1D6004, AsioCheck::None, 0, 16, GetChannels},
    {0x1DE008, AsioCheck::None, 8, 52, GetChannelInfo},
    {0x1D600C, AsioCheck::None, 0, 0, GetSampleTypes},
    {0x1D6010, AsioCheck::None, 0, 0, GetLatencyTable},
    {0x1DA014, AsioCheck::Handle, 0, 0, SetNotifyEvent},
    {0x1D6018, AsioCheck::OwnerFlag, 0, 4, GetOwnerFlag},
    {0x1DA01C, AsioCheck::None, 4, 0, SetSampleType},
    {0x1DA020, AsioCheck::None, 4, 0, SetLatency},
    {0x1D6024, AsioCheck::None, 0, 8, GetBufferFrames},
    {0x1D6028, AsioCheck::None, 0, 4, GetSampleRate},
    {0x1DA02C, AsioCheck::None, 4, 0, CanSampleRate},
    {0x1DA030, AsioCheck::None, 4, 0, SetSampleRate},
    {0x1D6034, AsioCheck::None, 0, 16, GetBufferSize},
    {0x1DE038, AsioCheck::None, 12, 0, CreateBuffers},
    {0x1DA03C, AsioCheck::None, 0, 0, DisposeBuffers},
    {0x1DA040, AsioCheck::Handle, 0, 0, Start},
    {0x1DA044, AsioCheck::NoInput, 0, 0, Stop},
    {0x1DA04C, AsioCheck::NoInput, 0, 0, ClearNotifyEvent},
    {0x1DA050, AsioCheck::None, 4, 0, CheckAndSetMode},
    {0x1DA054, AsioCheck::None, 4, 0, SetMode},
    {0x1D6058, AsioCheck::None, 0, 4, GetMode},
};

const AsioControl* FindAsioControl(ULONG code) {
  for (const auto& control : kAsioControls) {
    if (control.code == code) return &control;
  }
  return nullptr;
}

// The dispatcher's length tests (C8); STATUS_SUCCESS lets the operation run. A size query with
// no buffers at all keeps answering the needed size.
NTSTATUS CheckAsioBuffers(const AsioControl& control, AsioRequest& r) {
  const bool noBuffers = r.in == 0 && r.out == 0;
  if (!noBuffers && r.buffer == nullptr) return STATUS_INVALID_PARAMETER;
  switch (control.check) {
    case AsioCheck::NoInput:
      return r.in == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case AsioCheck::Handle:
      return r.in == (IoIs32bitProcess(r.irp) ? sizeof(ULONG) : sizeof(ULONGLONG)) ? STATUS_SUCCESS
                                                                                   : STATUS_INVALID_PARAMETER;
    case AsioCheck::OwnerFlag:
      if (noBuffers) {
        r.information = sizeof(ULONG);
        return STATUS_BUFFER_OVERFLOW;
      }
      break;
    case AsioCheck::None:
      break;
  }
  if (r.in < control.minInput) return STATUS_INVALID_PARAMETER;
  if (r.out < control.minOutput) return STATUS_BUFFER_TOO_SMALL;
  return STATUS_SUCCESS;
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
  const AsioControl* control = FindAsioControl(stack->Parameters.DeviceIoControl.IoControlCode);
  NTSTATUS status = STATUS_NOT_SUPPORTED;
  if (control != nullptr) {
    status = CheckAsioBuffers(*control, request);
    if (status == STATUS_SUCCESS) status = control->handler(request);
  }
  request.asio->Release();
  if (status == STATUS_PENDING) return status;  // a held stop request, completed later
  SettleInformation(request, status);
  return CompleteRequest(irp, status, request.information);
}

NTSTATUS FeatureSwitch(AudioHalInterface* hal, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
      irp->AssociatedIrp.SystemBuffer == nullptr) {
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
  AudioHalInterface* hal = ReferenceStartedHal(deviceObject);
  if (hal == nullptr) return PcDispatchIrp(deviceObject, irp);
  hal->WaitDeviceReady();
  NTSTATUS status;
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == kFeatureSwitchControl) {
    status = FeatureSwitch(hal, irp);
  } else if (IsAsioFile(irp)) {
    status = DispatchAsioControl(hal, irp);
  } else {
    status = PcDispatchIrp(deviceObject, irp);
  }
  hal->Release();
  return status;
}
