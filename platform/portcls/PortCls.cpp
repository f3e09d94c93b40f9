// The port class driver: adapter registration, the default dispatch of an adapter's device,
// ports that initialise their miniports, subdevices and physical connections, adapter power
// management, registry keys.
#include <algorithm>
#include <map>
#include <utility>

#include <portcls.h>
#include <testing/io.h>
#include <testing/ks_port.h>
#include <testing/portcls.h>

#include "PortClsDevices.h"
#include "km/Io.h"
#include "km/Layer.h"

namespace platform::detail {
namespace {

// Pool tag for every CRegistryKey wrapper that Wrap allocates from paged pool.
constexpr ULONG kRegistryTag = 'geRP';  // "PReg"

// A registered subdevice: the registration holds a reference on the port; the miniport is the
// port's, named here so power notifications reach it.
struct Registration {
  // Compared without regard to case, through Lower, by DispatchCreate, PcRegisterSubdevice and
  // SubdevicePort.
  std::u16string name;
  // GUID_NULL when the registered unknown is not a KS port.
  GUID portClass;
  // Holds the one reference that PcRegisterSubdevice added. ReleaseSubdevices drops it.
  PUNKNOWN port;
  // Borrowed from the port without a reference of its own. It is null when the unknown is not a KS
  // port.
  PUNKNOWN miniport;
};

// Per-adapter record created by PcAddAdapterDevice. It is reachable from gPc.devices and from the
// first pointer of the FDO's extension, and it is deleted when that device object is deleted.
struct PcDevice {
  PDEVICE_OBJECT fdo;
  PDEVICE_OBJECT pdo;
  // Device returned by IoAttachDeviceToDeviceStack. Every IRP that PassDown and ForwardAndWait
  // send goes to it.
  PDEVICE_OBJECT lower;
  PCPFNSTARTDEVICE startDevice;
  // Upper bound on the number of subdevices that PcRegisterSubdevice accepts.
  ULONG maxObjects;
  std::vector<Registration> subdevices;
  std::vector<platform::PhysicalConnectionRecord> connections;
  // Holds the reference obtained by QueryInterface in PcRegisterAdapterPowerManagement, or null
  // when none is registered.
  PADAPTERPOWERMANAGEMENT power = nullptr;
  // Last device state applied by IRP_MN_SET_POWER. DispatchPower compares against it to skip
  // repeated requests.
  DEVICE_POWER_STATE powerState = PowerDeviceD0;
  // The (major, minor) pair of every IRP that reached PcDispatchIrp, in arrival order.
  // DefaultDispatched reads it.
  std::vector<platform::DispatchedIrp> dispatched = {};
};

// Process-wide state behind gPcMutex. It maps each FDO to its record, collects the forwarded
// content ids and keeps the version that PortClsVersion reports.
struct PortClsState {
  std::map<PDEVICE_OBJECT, PcDevice*> devices;
  std::vector<ULONG> forwardedContent;
  DWORD version = kVersionWinServer2003_UAAQFE;
};
// Recursive because functions such as Subdevices and SubdevicePort take it and then call DeviceOf,
// which locks again on the same thread.
std::recursive_mutex gPcMutex;
PortClsState gPc;

// Returns null for any device object that did not come through PcAddAdapterDevice or whose record
// has already been erased. The pointer is used after the lock is dropped.
PcDevice* DeviceOf(PVOID fdo) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  auto it = gPc.devices.find(static_cast<PDEVICE_OBJECT>(fdo));
  return it == gPc.devices.end() ? nullptr : it->second;
}

// Drops each port's miniport before the registration's reference, so that a port and its
// miniport, which hold each other, both go.
void ReleaseSubdevices(const std::vector<Registration>& subdevices) {
  for (const Registration& subdevice : subdevices) {
    // PortFrom gives null for an unknown that is not a KS port. Only the registration's reference
    // is dropped then.
    if (auto port = platform::ks::PortFrom(subdevice.port)) port->Close();
    subdevice.port->Release();
  }
}

// Owns one open registry key handle and closes it when the object is destroyed. Sub-keys opened
// through it get wrappers of their own.
class CRegistryKey : public IRegistryKey, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  CRegistryKey(PUNKNOWN outer, HANDLE key) : CUnknown(outer), m_key(key) {}
  ~CRegistryKey() override {
    // A null handle is never passed to ZwClose.
    if (m_key) ZwClose(m_key);
  }
  NTSTATUS QueryValueKey(PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS type, PVOID info, ULONG length,
                         PULONG result) override {
    return ZwQueryValueKey(m_key, name, type, info, length, result);
  }
  NTSTATUS SetValueKey(PUNICODE_STRING name, ULONG type, PVOID data, ULONG size) override {
    return ZwSetValueKey(m_key, name, 0, type, data, size);
  }
  NTSTATUS NewSubKey(IRegistryKey** subKey, PUNKNOWN outer, ACCESS_MASK access, PUNICODE_STRING name, ULONG options,
                     PULONG disposition) override {
    OBJECT_ATTRIBUTES attributes;
    // The name is taken relative to this key, because m_key is the root directory, and it is
    // matched without regard to case.
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, m_key, nullptr);
    HANDLE key;
    NTSTATUS status = ZwCreateKey(&key, access, &attributes, 0, nullptr, options, disposition);
    if (!NT_SUCCESS(status)) return status;
    // The new handle gets its own wrapper with the same outer unknown.
    return Wrap(subKey, outer, key);
  }
  NTSTATUS DeleteKey() override { return ZwDeleteKey(m_key); }

  // Takes ownership of key on every path. On allocation failure it closes the handle, so callers
  // never close it themselves. The AddRef is the reference handed to the caller through *out.
  static NTSTATUS Wrap(PREGISTRYKEY* out, PUNKNOWN outer, HANDLE key) {
    *out = nullptr;
    auto* wrapper = new (PagedPool, kRegistryTag) CRegistryKey(outer, key);
    if (!wrapper) {
      ZwClose(key);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = wrapper;
    wrapper->AddRef();
    return STATUS_SUCCESS;
  }

 private:
  HANDLE m_key;
};

NTSTATUS CRegistryKey::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  *object = nullptr;
  // Only IUnknown and IRegistryKey are answered. Any other iid leaves *object null and returns
  // STATUS_INVALID_PARAMETER.
  if (IsEqualGUID(iid, IID_IUnknown))
    *object = PUNKNOWN(static_cast<IRegistryKey*>(this));
  else if (IsEqualGUID(iid, IID_IRegistryKey))
    *object = static_cast<PREGISTRYKEY>(this);
  if (!*object) return STATUS_INVALID_PARAMETER;
  // A successful query adds one reference through the pointer it hands out.
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion, so ForwardAndWait's caller still
// owns the IRP and must complete it.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and waits for it; the caller completes it afterwards.
NTSTATUS ForwardAndWait(PcDevice* device, PIRP irp) {
  // The event lives in this stack frame, which is why the wait has to finish before this function
  // returns.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The stack location is copied rather than skipped, so the next location can carry the
  // completion routine. The routine is set for success, error and cancel alike.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  // On any result other than STATUS_PENDING the routine has already run, and the final status can
  // be read at once.
  if (IoCallDriver(device->lower, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// No completion routine is set. The lower driver owns the IRP afterwards, so callers must not
// touch irp after this returns.
NTSTATUS PassDown(PcDevice* device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(device->lower, irp);
}

// Sets only the status and leaves Information as the caller set it. It returns the same status so
// a dispatch routine can return it directly.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Moves the subdevices and the power interface out under the lock, then releases them with the
// lock dropped. Connections hold no references and are simply cleared.
void ReleaseDeviceObjects(PcDevice* device) {
  std::vector<Registration> subdevices;
  PADAPTERPOWERMANAGEMENT power;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    subdevices.swap(device->subdevices);
    device->connections.clear();
    power = device->power;
    device->power = nullptr;
  }
  ReleaseSubdevices(subdevices);
  // A port initialised for the device but never registered (its start failed half way) would
  // otherwise keep its miniport, and be kept by it, for good.
  CloseDevicePorts(device->fdo);
  if (power) power->Release();
}

NTSTATUS DispatchPnp(PcDevice* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // Lower drivers finish their start first. The adapter's start routine then runs with the
      // same IRP and no resource list, and the IRP is completed here with the combined status.
      NTSTATUS status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status)) status = device->startDevice(device->fdo, irp, nullptr);
      return Complete(irp, status);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // The objects go before the IRP is passed down. fdo and lower are copied because deleting
      // the device object deletes this record too.
      ReleaseDeviceObjects(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT fdo = device->fdo, lower = device->lower;
      NTSTATUS status = PassDown(device, irp);
      // Order matters: pass down, then detach from the lower device, then delete the FDO.
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return status;
    }
    case IRP_MN_STOP_DEVICE: {
      // The subdevices stay registered through a stop: taking back what its start registered is
      // the adapter's part. PortCls lets go of the adapter's power management, which the next
      // start registers again.
      PADAPTERPOWERMANAGEMENT power;
      {
        std::lock_guard<std::recursive_mutex> guard(gPcMutex);
        power = std::exchange(device->power, nullptr);
      }
      if (power) power->Release();
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(device, irp);
    }
    default:
      // These requests are marked successful before they go down. Any other minor code passes with
      // its status untouched.
      if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL || stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ||
          stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE || stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ||
          stack->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
      }
      return PassDown(device, irp);
  }
}

// Only miniports that answer IID_IPowerNotify are told of the change. The others are skipped
// silently, and all calls run outside the lock.
void NotifyMiniports(PcDevice* device, POWER_STATE state) {
  // References taken under the lock, so an unregistration meanwhile cannot free a miniport.
  std::vector<platform::ComRef<IUnknown>> miniports;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    for (auto& subdevice : device->subdevices) {
      if (subdevice.miniport) miniports.push_back(platform::ComRef<IUnknown>::Share(subdevice.miniport));
    }
  }
  for (const auto& miniport : miniports) {
    PPOWERNOTIFY notify;
    if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify)))) {
      notify->PowerChangeNotify(state);
      notify->Release();
    }
  }
}

// Only a device-state query can be vetoed, by the adapter's power management. A veto completes the
// IRP here without passing it down. A device-state set is applied once per change, for example D0
// to D3 calls PowerChangeState(D3), each miniport's PowerChangeNotify(D3), records D3 and calls
// PoSetPowerState, while a second D3 request skips all of these. System-state IRPs only pass down.
NTSTATUS DispatchPower(PcDevice* device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  bool deviceState = stack->Parameters.Power.Type == DevicePowerState;
  POWER_STATE state = stack->Parameters.Power.State;
  if (deviceState && stack->MinorFunction == IRP_MN_QUERY_POWER && device->power) {
    NTSTATUS status = device->power->QueryPowerChangeState(state);
    if (!NT_SUCCESS(status)) return Complete(irp, status);
  }
  if (deviceState && stack->MinorFunction == IRP_MN_SET_POWER && state.DeviceState != device->powerState) {
    if (device->power) device->power->PowerChangeState(state);
    NotifyMiniports(device, state);
    device->powerState = state.DeviceState;
    PoSetPowerState(device->fdo, DevicePowerState, state);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  // The next power IRP is started before this one is handed to the lower driver through
  // PoCallDriver.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(device->lower, irp);
}

// A filter is opened by its subdevice's name; a pin relative to an open filter's file.
NTSTATUS DispatchCreate(PcDevice* device, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // A create that has no file object is refused.
  if (file == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (file->RelatedFileObject != nullptr) return Complete(irp, OpenPinFile(file));
  std::u16string name = FromUnicodeString(&file->FileName);
  if (!name.empty() && name[0] == u'\\') name.erase(0, 1);
  name = Lower(name.substr(0, name.find(u'\\')));
  PUNKNOWN port = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    for (auto& subdevice : device->subdevices) {
      // PcRegisterSubdevice rejects names that differ only in case, so at most one registration
      // matches.
      if (Lower(subdevice.name) == name) port = subdevice.port;
    }
    if (port == nullptr) return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    // Runs under the lock, so the port cannot be unregistered between the lookup and the open.
    OpenFilterFile(file, port);
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PIRP irp) {
  // The same path closes filter and pin files, and the close always succeeds.
  CloseKsFile(IoGetCurrentIrpStackLocation(irp)->FileObject);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PIRP irp) {
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  // Only KS property requests are served. Anything else fails with Information zeroed, while
  // ServeKsProperty sets Information itself.
  if (code != IOCTL_KS_PROPERTY) {
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return Complete(irp, ServeKsProperty(irp));
}

// Installed in every MajorFunction slot by PcInitializeAdapterDriver.
NTSTATUS PortDispatch(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }

// Forgets the device map without freeing any record, because each record is deleted by its device
// object's deletion callback. It restores the default version.
void ResetPortCls() {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  gPc.devices.clear();
  gPc.forwardedContent.clear();
  gPc.version = kVersionWinServer2003_UAAQFE;
}

void CheckPortCls(std::vector<std::string>& problems) {
  // Reports any port objects still alive when the module is checked.
  if (size_t ports = LivePortCount()) problems.push_back(Format("%zu port(s) not released", ports));
}

// Hooks reset and check into the module list during static initialisation.
const bool gRegistered = RegisterModule({"portcls", ResetPortCls, CheckPortCls});

}  // namespace

// Resolves a pointer to the object's IUnknown, so two interface pointers of one object compare
// equal. The reference from QueryInterface is dropped at once, so the result is only a key and
// does not keep the object alive. Null gives null.
PUNKNOWN Identity(PUNKNOWN unknown) {
  if (!unknown) return nullptr;
  PUNKNOWN identity = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&identity)))) return unknown;
  identity->Release();
  return identity;
}

NTSTATUS UnregisterSubdeviceOf(PDEVICE_OBJECT deviceObject, PUNKNOWN port) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  PUNKNOWN identity = Identity(port);
  std::vector<Registration> released;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    auto& list = device->subdevices;
    // Matches by identity, so any interface of the registered port finds it. The first match is
    // taken.
    auto it = std::find_if(list.begin(), list.end(), [&](auto& s) { return Identity(s.port) == identity; });
    if (it == list.end()) return STATUS_NOT_FOUND;
    released.push_back(*it);
    list.erase(it);
  }
  // Released after the lock is dropped, with the miniport closed first. Connections naming this
  // port are left in place.
  ReleaseSubdevices(released);
  return STATUS_SUCCESS;
}

// All four of the endpoints and the pins must match. PcRegisterPhysicalConnection accepts
// duplicates, so each call removes only one entry.
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN from, ULONG fromPin, PUNKNOWN to, ULONG toPin) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  PUNKNOWN fromId = Identity(from), toId = Identity(to);
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  auto& list = device->connections;
  auto it = std::find_if(list.begin(), list.end(), [&](auto& c) {
    return c.from == fromId && c.fromPin == fromPin && c.to == toId && c.toPin == toPin;
  });
  if (it == list.end()) return STATUS_NOT_FOUND;
  list.erase(it);
  return STATUS_SUCCESS;
}

DWORD PortClsVersion() {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  return gPc.version;
}
}  // namespace platform::detail

using namespace platform::detail;

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING, PDRIVER_ADD_DEVICE addDevice) {
  // Overwrites every slot, including any the driver set before this call.
  for (auto& entry : driverObject->MajorFunction) entry = PortDispatch;
  driverObject->DriverExtension->AddDevice = addDevice;
  return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject,
                            PCPFNSTARTDEVICE startDevice, ULONG maxObjects, ULONG deviceExtensionSize) {
  // Only callable at passive level.
  RequireIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice");
  // The extension must have room for PortCls's pointer to the record, which goes in its first
  // pointer slot.
  if (!startDevice || deviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(driverObject, deviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  // The remaining members keep their defaults: no power management, D0, and an empty dispatch log.
  auto* device = new PcDevice{fdo, physicalDeviceObject, nullptr, startDevice, maxObjects, {}, {}};
  *static_cast<PcDevice**>(fdo->DeviceExtension) = device;  // PortCls's part of the extension
  device->lower = IoAttachDeviceToDeviceStack(fdo, physicalDeviceObject);
  // Clearing DO_DEVICE_INITIALIZING lets IRPs reach the new FDO.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  fdo->Flags |= DO_POWER_PAGABLE;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    gPc.devices[fdo] = device;
  }
  // The record lives in the extension, so it goes with the device object however the driver deletes it.
  OnDeviceDeleted(fdo, [fdo, device] {
    {
      std::lock_guard<std::recursive_mutex> guard(gPcMutex);
      gPc.devices.erase(fdo);
    }
    delete device;
  });
  return STATUS_SUCCESS;
}

// classId selects the kind of KS port. The PPORT is reached through the IPortTopology base, and
// *outPort stays null on failure.
NTSTATUS PcNewPort(PPORT* outPort, REFCLSID classId) {
  *outPort = nullptr;
  platform::ks::KsPort* port = nullptr;
  const NTSTATUS status = platform::ks::KsPort::Create(classId, &port);
  if (NT_SUCCESS(status)) *outPort = static_cast<PPORT>(static_cast<IPortTopology*>(port));
  return status;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT deviceObject, PWSTR name, PUNKNOWN unknown) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice");
  PcDevice* device = DeviceOf(deviceObject);
  if (!device || !name || !unknown) return STATUS_INVALID_PARAMETER;
  // The port is looked up before the lock is taken. An unknown that is not a KS port is still
  // registered, with GUID_NULL and no miniport.
  platform::ks::PortRef port = platform::ks::PortFrom(unknown);
  std::u16string text(name);
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  for (auto& subdevice : device->subdevices) {
    // Names are compared without regard to case, so "Wave" then "WAVE" gives
    // STATUS_OBJECT_NAME_COLLISION. This is checked before the count.
    if (Lower(subdevice.name) == Lower(text)) return STATUS_OBJECT_NAME_COLLISION;
  }
  // With maxObjects 2, a third registration fails even though the name is new.
  if (device->subdevices.size() >= device->maxObjects) return STATUS_INSUFFICIENT_RESOURCES;
  // The reference is added only once the registration is certain to be stored.
  unknown->AddRef();
  device->subdevices.push_back(
      {text, port ? port->PortClass() : GUID_NULL, unknown, port ? port->Miniport().get() : nullptr});
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN fromUnknown, ULONG fromPin,
                                      PUNKNOWN toUnknown, ULONG toPin) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterPhysicalConnection");
  PcDevice* device = DeviceOf(deviceObject);
  if (!device || !fromUnknown || !toUnknown) return STATUS_INVALID_PARAMETER;
  // Both ends are stored as identities without references. Pin numbers are not checked, and only
  // the two ends must already be registered subdevices of this device.
  PUNKNOWN from = Identity(fromUnknown), to = Identity(toUnknown);
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  auto registered = [&](PUNKNOWN id) {
    return std::any_of(device->subdevices.begin(), device->subdevices.end(),
                       [&](auto& s) { return Identity(s.port) == id; });
  };
  if (!registered(from) || !registered(to)) return STATUS_INVALID_PARAMETER;
  device->connections.push_back({from, fromPin, to, toPin});
  return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID deviceObject) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device || !unknown) return STATUS_INVALID_PARAMETER;
  PADAPTERPOWERMANAGEMENT power;
  // The reference from QueryInterface is the one the record keeps.
  NTSTATUS status = unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
  if (!NT_SUCCESS(status)) return status;
  PADAPTERPOWERMANAGEMENT previous;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    previous = device->power;
    device->power = power;
  }
  // A second registration replaces the first, whose reference is dropped after the lock is
  // released.
  if (previous) previous->Release();
  return STATUS_SUCCESS;
}

NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT deviceObject) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  PADAPTERPOWERMANAGEMENT power;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    power = device->power;
    device->power = nullptr;
  }
  // Succeeds as well when nothing was registered.
  if (power) power->Release();
  return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PcDevice* device = DeviceOf(deviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (!device) {
    // A device that is not an adapter is reported, and its IRP is completed here rather than
    // passed down.
    Violation("PcDispatchIrp for %p, which is not an adapter device", (void*)deviceObject);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    // Logged before dispatch, so IRPs that later fail are recorded too.
    device->dispatched.push_back({stack->MajorFunction, stack->MinorFunction});
  }
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      return DispatchPnp(device, irp);
    case IRP_MJ_POWER:
      return DispatchPower(device, irp);
    case IRP_MJ_CREATE:
      return DispatchCreate(device, irp);
    case IRP_MJ_CLOSE:
      return DispatchClose(irp);
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      return DispatchDeviceControl(irp);
    default:
      // Major functions without a handler here go to the lower driver unchanged.
      return PassDown(device, irp);
  }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT, PIRP irp, NTSTATUS status) { return Complete(irp, status); }

NTSTATUS PcGetDeviceProperty(PVOID deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  // Queries the PDO, not the FDO the adapter passed in.
  return IoGetDeviceProperty(device->pdo, deviceProperty, bufferLength, propertyBuffer, resultLength);
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT* physicalDeviceObject) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device || !physicalDeviceObject) return STATUS_INVALID_PARAMETER;
  *physicalDeviceObject = device->pdo;
  return STATUS_SUCCESS;
}

// Elapsed interrupt time in 100-nanosecond units since a value the caller read earlier from the
// same clock.
ULONGLONG PcGetTimeInterval(ULONGLONG since) { return KeQueryInterruptTime() - since; }

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* outRegistryKey, PUNKNOWN outerUnknown, ULONG registryKeyType,
                          ACCESS_MASK desiredAccess, PVOID deviceObject, PVOID, POBJECT_ATTRIBUTES objectAttributes,
                          ULONG createOptions, PULONG disposition) {
  PAGED_CODE();
  *outRegistryKey = nullptr;
  HANDLE key;
  NTSTATUS status;
  // createOptions and disposition are used only for a general key. Driver and device keys are the
  // PDO's Plug and Play keys, and any other type gives STATUS_NOT_SUPPORTED.
  if (registryKeyType == GeneralRegistryKey) {
    if (!objectAttributes) return STATUS_INVALID_PARAMETER;
    status = ZwCreateKey(&key, desiredAccess, objectAttributes, 0, nullptr, createOptions, disposition);
  } else if (registryKeyType == DriverRegistryKey || registryKeyType == DeviceRegistryKey) {
    PcDevice* device = DeviceOf(deviceObject);
    if (!device) return STATUS_INVALID_PARAMETER;
    status = IoOpenDeviceRegistryKey(
        device->pdo, registryKeyType == DriverRegistryKey ? PLUGPLAY_REGKEY_DRIVER : PLUGPLAY_REGKEY_DEVICE,
        desiredAccess, &key);
  } else {
    return STATUS_NOT_SUPPORTED;
  }
  if (!NT_SUCCESS(status)) return status;
  // Wrap takes the handle over, including when it fails.
  return CRegistryKey::Wrap(outRegistryKey, outerUnknown, key);
}

NTSTATUS PcForwardContentToDeviceObject(ULONG contentId, PVOID, PCDRMFORWARD drmForward) {
  // drmForward must not be null but is not read. Only the content id is recorded.
  if (!drmForward) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  gPc.forwardedContent.push_back(contentId);
  return STATUS_SUCCESS;
}

NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT deviceObject, DEVICE_POWER_STATE requestedNewState) {
  PcDevice* device = DeviceOf(deviceObject);
  if (!device) return STATUS_INVALID_PARAMETER;
  POWER_STATE state;
  state.DeviceState = requestedNewState;
  // Requests the set-power IRP on the PDO without a completion callback. The state change itself
  // happens when that IRP reaches DispatchPower.
  NTSTATUS status = PoRequestPowerIrp(device->pdo, IRP_MN_SET_POWER, state, nullptr, nullptr, nullptr);
  // A pending request counts as success.
  return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

namespace platform {

void SetPortClsVersion(DWORD version) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  gPc.version = version;
}

std::vector<SubdeviceRecord> Subdevices(PDEVICE_OBJECT fdo) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  PcDevice* device = DeviceOf(fdo);
  std::vector<SubdeviceRecord> records;
  if (!device) return records;
  for (const Registration& subdevice : device->subdevices) {
    // Shared references keep the port and miniport alive in each record after the lock is dropped.
    records.push_back({subdevice.name, subdevice.portClass, ComRef<IUnknown>::Share(subdevice.port),
                       ComRef<IUnknown>::Share(subdevice.miniport)});
  }
  return records;
}

std::vector<PhysicalConnectionRecord> PhysicalConnections(PDEVICE_OBJECT fdo) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  PcDevice* device = DeviceOf(fdo);
  // Returns a copy taken under the lock. An unknown device gives an empty list.
  return device ? device->connections : std::vector<PhysicalConnectionRecord>{};
}

std::vector<DispatchedIrp> DefaultDispatched(PDEVICE_OBJECT fdo) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  PcDevice* device = DeviceOf(fdo);
  return device ? device->dispatched : std::vector<DispatchedIrp>{};
}

bool HasAdapterPowerManagement(PDEVICE_OBJECT fdo) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  PcDevice* device = DeviceOf(fdo);
  return device && device->power;
}

DEVICE_POWER_STATE AdapterPowerState(PDEVICE_OBJECT fdo) {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  PcDevice* device = DeviceOf(fdo);
  // PowerDeviceUnspecified marks a device object that has no record.
  return device ? device->powerState : PowerDeviceUnspecified;
}

std::vector<ULONG> ForwardedContentIds() {
  std::lock_guard<std::recursive_mutex> guard(gPcMutex);
  return gPc.forwardedContent;
}

}  // namespace platform

namespace platform::ks {

PortRef SubdevicePort(PDEVICE_OBJECT fdo, const std::u16string& name) {
  PUNKNOWN unknown = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(gPcMutex);
    PcDevice* device = DeviceOf(fdo);
    if (!device) return nullptr;
    for (auto& subdevice : device->subdevices) {
      // Case-insensitive name match. An unknown device or name gives null.
      if (Lower(subdevice.name) == Lower(name)) unknown = subdevice.port;
    }
    if (unknown) unknown->AddRef();  // keeps it while the port is looked up
  }
  if (!unknown) return nullptr;
  PortRef port = PortFrom(unknown);
  unknown->Release();
  return port;
}

}  // namespace platform::ks
