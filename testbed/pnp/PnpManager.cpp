/*
 * Stands in for the I/O and Plug and Play managers around one driver. LoadDriver builds a driver
 * object and calls the driver's entry with a service registry path, and AddDevice calls the
 * driver's AddDevice on a given physical device. After that, every request goes through SendIrp to
 * whatever device is on top of that device's stack, so AddDevice must come first. Each request is
 * a real IRP whose completion routine sets an event, and the call waits on that event only when
 * the driver pends. User file objects live inside heap UserFile records, which are tracked in
 * openFiles_ until Close, a failed Open or the destructor frees them.
 */
#include "PnpManager.h"

#include <cstring>

namespace testbed {
namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the IRP stays allocated for
// SendIrp to read its IoStatus and free it itself.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The file object is the first member: &object is handed out as the PFILE_OBJECT and later cast
// back to UserFile to delete the record; name owns the characters that FileName.Buffer points
// into.
struct UserFile {
  FILE_OBJECT object{};
  std::u16string name;
};

}  // namespace

PnpManager::PnpManager(PDRIVER_INITIALIZE driverEntry, const char* serviceName) : driverEntry_(driverEntry) {
  registryPath_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
  // Each byte of the service name is widened on its own, so "Foo" appends u"Foo".
  for (const char* c = serviceName; *c != '\0'; ++c) registryPath_.push_back(static_cast<char16_t>(*c));
  // The counted string points into registryPath_, which is never changed afterwards, so the path
  // given to the driver's entry stays valid as long as the manager.
  RtlInitUnicodeString(&registryPathString_, registryPath_.c_str());
}

PnpManager::~PnpManager() {
  // Frees the file objects that were never closed, then unloads the driver.
  for (PFILE_OBJECT file : openFiles_) delete reinterpret_cast<UserFile*>(file);
  UnloadDriver();
}

NTSTATUS PnpManager::LoadDriver() {
  driver_ = new DRIVER_OBJECT{};
  driver_->DriverExtension = new DRIVER_EXTENSION{};
  driver_->DriverExtension->DriverObject = driver_;
  RtlInitUnicodeString(&driver_->DriverName, u"\\Driver\\KorvelUsbAudio");
  // loaded_ gates AddDevice and the call to DriverUnload in UnloadDriver.
  const NTSTATUS status = driverEntry_(driver_, &registryPathString_);
  loaded_ = NT_SUCCESS(status);
  return status;
}

NTSTATUS PnpManager::AddDevice(PDEVICE_OBJECT physicalDevice) {
  // Stored even when the call is refused, so TopOfStack still has a device to start from.
  physicalDevice_ = physicalDevice;
  if (!loaded_ || driver_->DriverExtension->AddDevice == nullptr) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, physicalDevice);
  if (NT_SUCCESS(status)) {
    // Whatever the driver attached on top becomes the functional device, or null when nothing
    // attached; the reference taken here is dropped at once, so functionalDevice_ holds none.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physicalDevice);
    functionalDevice_ = top != physicalDevice ? top : nullptr;
    ObDereferenceObject(top);
  }
  return status;
}

PDEVICE_OBJECT PnpManager::TopOfStack() const { return IoGetAttachedDeviceReference(physicalDevice_); }

RequestResult PnpManager::SendIrp(UCHAR major, UCHAR minor, PFILE_OBJECT file, IO_STACK_LOCATION* parameters,
                                  PVOID systemBuffer) {
  PDEVICE_OBJECT top = TopOfStack();
  // Sized to the top device's stack, so each driver below that passes the IRP down has a location
  // of its own.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return {STATUS_INSUFFICIENT_RESOURCES, 0};
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // A Plug and Play IRP starts as STATUS_NOT_SUPPORTED, so a minor function no driver handles
  // comes back with that status.
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  irp->AssociatedIrp.SystemBuffer = systemBuffer;
  // These three are marked as coming from user mode, the way an application's requests arrive.
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_DEVICE_CONTROL) irp->RequestorMode = UserMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  if (parameters != nullptr) next->Parameters = parameters->Parameters;
  next->MajorFunction = major;
  next->MinorFunction = minor;
  next->FileObject = file;
  // All three TRUE flags make the routine run on success, error and cancel, so the event is set
  // whenever the IRP completes.
  IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
  // Without a pend, completion has already run inside the call, so there is nothing to wait for.
  if (IofCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(top);
  // Read before IoFreeIrp, because the status block goes away with the IRP.
  const RequestResult result{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return result;
}

NTSTATUS PnpManager::StartDevice() { return SendPnp(IRP_MN_START_DEVICE); }

NTSTATUS PnpManager::StopDevice() {
  const NTSTATUS query = SendPnp(IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(query)) {
    SendPnp(IRP_MN_CANCEL_STOP_DEVICE);
    return query;
  }
  return SendPnp(IRP_MN_STOP_DEVICE);
}

NTSTATUS PnpManager::SurpriseRemoveDevice() { return SendPnp(IRP_MN_SURPRISE_REMOVAL); }

NTSTATUS PnpManager::RemoveDevice() {
  const NTSTATUS status = SendPnp(IRP_MN_REMOVE_DEVICE);
  // With functionalDevice_ cleared, later FileFor calls give file objects a null DeviceObject.
  if (NT_SUCCESS(status)) functionalDevice_ = nullptr;
  return status;
}

NTSTATUS PnpManager::SendPnp(UCHAR minorFunction) {
  return SendIrp(IRP_MJ_PNP, minorFunction, nullptr, nullptr, nullptr).status;
}

NTSTATUS PnpManager::SetDevicePower(DEVICE_POWER_STATE state) {
  IO_STACK_LOCATION parameters{};
  parameters.Parameters.Power.Type = DevicePowerState;
  parameters.Parameters.Power.State.DeviceState = state;
  return SendIrp(IRP_MJ_POWER, IRP_MN_SET_POWER, nullptr, &parameters, nullptr).status;
}

void PnpManager::UnloadDriver() {
  if (driver_ == nullptr) return;
  // The unload routine is called only when the driver's entry succeeded, but the objects are freed
  // either way.
  if (loaded_ && driver_->DriverUnload != nullptr) driver_->DriverUnload(driver_);
  delete driver_->DriverExtension;
  delete driver_;
  driver_ = nullptr;
  loaded_ = false;
}

PFILE_OBJECT PnpManager::FileFor(const std::u16string& fileName) {
  auto* file = new UserFile;
  file->name = fileName;
  file->object.FileName.Buffer = file->name.data();
  // Length counts bytes without a terminator: a 5-character name gives 10.
  file->object.FileName.Length = static_cast<USHORT>(file->name.size() * sizeof(WCHAR));
  file->object.FileName.MaximumLength = file->object.FileName.Length;
  file->object.DeviceObject = functionalDevice_;
  openFiles_.push_back(&file->object);
  return &file->object;
}

PFILE_OBJECT PnpManager::Open(const std::u16string& fileName, RequestResult* result) {
  PFILE_OBJECT file = FileFor(fileName);
  const NTSTATUS status = SendIrp(IRP_MJ_CREATE, 0, file, nullptr, nullptr).status;
  if (result != nullptr) *result = {status, 0};
  if (NT_SUCCESS(status)) return file;
  // A failed open leaves no tracked file: the object is removed from openFiles_ and freed, and
  // only the out status reports the failure.
  std::erase(openFiles_, file);
  delete reinterpret_cast<UserFile*>(file);
  return nullptr;
}

RequestResult PnpManager::Close(PFILE_OBJECT file) {
  const NTSTATUS status = SendIrp(IRP_MJ_CLOSE, 0, file, nullptr, nullptr).status;
  // Freed whatever the close returns, so the pointer is invalid after this call.
  std::erase(openFiles_, file);
  delete reinterpret_cast<UserFile*>(file);
  return {status, 0};
}

// METHOD_BUFFERED as the I/O manager does it: one system buffer of the larger length holding
// the input, and Information bytes copied back to the output on success or warning.
RequestResult PnpManager::DeviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength,
                                        void* output, ULONG outputLength) {
  // An 8-byte input with a 64-byte output gets one 64-byte buffer, with the input at its start.
  const ULONG size = inputLength > outputLength ? inputLength : outputLength;
  std::vector<UCHAR> system(size);
  if (inputLength > 0) std::memcpy(system.data(), input, inputLength);
  IO_STACK_LOCATION parameters{};
  parameters.Parameters.DeviceIoControl.IoControlCode = code;
  parameters.Parameters.DeviceIoControl.InputBufferLength = inputLength;
  parameters.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  const RequestResult result = SendIrp(IRP_MJ_DEVICE_CONTROL, 0, file, &parameters, size > 0 ? system.data() : nullptr);
  if (!NT_ERROR(result.status) && output != nullptr) {
    // An answer of Information 29 into a 64-byte output copies 29 bytes; NT_ERROR is false for
    // warnings, so a STATUS_BUFFER_OVERFLOW answer still copies.
    const ULONG_PTR copy = result.information < outputLength ? result.information : outputLength;
    if (copy > 0) std::memcpy(output, system.data(), copy);
  }
  return result;
}

}  // namespace testbed
