// Plug and Play: device interfaces, device properties, the registry keys of a device, and the
// power manager's requests.
#include <map>

#include <devpkey.h>
#include <testing/io.h>
#include <testing/registry.h>

#include "Io.h"
#include "Sched.h"

namespace platform::detail {
namespace {

// The Plug and Play record kept for one device object: its instance path, its legacy registry
// properties keyed by DEVICE_REGISTRY_PROPERTY, and its DEVPROPKEY properties in insertion order.
struct DeviceNode {
  std::u16string instance;
  // Raw bytes exactly as IoGetDeviceProperty hands them back; SetDeviceRegistryString builds the
  // string forms.
  std::map<ULONG, std::vector<uint8_t>> registryProperties;
  // Searched linearly with IsEqualDevPropKey; each key appears at most once because setting an
  // existing key overwrites its entry.
  std::vector<std::pair<DEVPROPKEY, platform::DevicePropertyValue>> properties;
};

// All Plug and Play state, guarded by gPnpMutex and replaced wholesale by ResetPnp.
struct PnpState {
  std::map<PDEVICE_OBJECT, DeviceNode> nodes;
  // Interface records outlive their device: ForgetDeviceNode only clears their pdo, so a later
  // registration of the same link can bind it again.
  std::vector<platform::DeviceInterfaceRecord> interfaces;
  // Counter for generated instance numbers; it only grows until a reset, so a forgotten device
  // that is touched again gets a new number.
  ULONG nextInstance = 1;
};
std::mutex gPnpMutex;
PnpState gPnp;

// Looks a device up and creates its node on first use, so every query also gives the device an
// instance; callers must hold gPnpMutex. With the %04u format the first new device gets
// ROOT\KORVEL\0001 and the next ROOT\KORVEL\0002.
DeviceNode& NodeOf(PDEVICE_OBJECT pdo) {
  auto it = gPnp.nodes.find(pdo);
  if (it != gPnp.nodes.end()) return it->second;
  DeviceNode& node = gPnp.nodes[pdo];
  node.instance = Widen(Format("ROOT\\KORVEL\\%04u", gPnp.nextInstance++));
  return node;
}

// Formats a GUID in the braced, upper-case hex form used as the class part of interface links; for
// example, a Data1 of 0x1234 prints as 00001234.
std::u16string GuidText(const GUID& guid) {
  return Widen(Format("{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2, guid.Data3,
                      guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                      guid.Data4[6], guid.Data4[7]));
}

// Copies text into a new paged pool buffer with a terminating NUL that Length excludes: "ab" gives
// Length 4 and MaximumLength 6. The caller owns the buffer and frees it with the pool functions; a
// failed allocation leaves string untouched.
NTSTATUS AllocateString(const std::u16string& text, PUNICODE_STRING string) {
  size_t bytes = (text.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, 'grtS'));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, text.c_str(), bytes);
  string->Buffer = buffer;
  string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  string->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// Run between runs to drop every node, interface record and instance number.
void ResetPnp() {
  std::lock_guard<std::mutex> guard(gPnpMutex);
  gPnp = PnpState{};
}

void CheckPnp(std::vector<std::string>&) {}

const bool gRegistered = RegisterModule({"pnp", ResetPnp, CheckPnp});

}  // namespace

// Drops the device's node, and with it its properties and instance, but keeps its interface
// records, unbound, so a new registration of the same link can claim them.
void ForgetDeviceNode(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(gPnpMutex);
  gPnp.nodes.erase(device);
  for (auto& record : gPnp.interfaces) {
    if (record.pdo == device) record.pdo = nullptr;
  }
}

}  // namespace platform::detail

using namespace platform::detail;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT physicalDeviceObject, const GUID* interfaceClassGuid,
                                   PUNICODE_STRING referenceString, PUNICODE_STRING symbolicLinkName) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
  // An injected failure returns before any state changes, so no record is left behind.
  if (ShouldFail(platform::Fault::DeviceInterface)) return STATUS_INSUFFICIENT_RESOURCES;
  std::u16string reference = FromUnicodeString(referenceString);
  std::u16string link;
  {
    std::lock_guard<std::mutex> guard(gPnpMutex);
    std::u16string instance = NodeOf(physicalDeviceObject).instance;
    for (auto& c : instance)
      if (c == u'\\') c = u'#';
    link = u"\\??\\" + instance + u"#" + GuidText(*interfaceClassGuid) + (reference.empty() ? u"" : u"\\" + reference);
    // A link names its instance, and the instance is the registering device's now: a device
    // plugged in again under it gets the link its removed one had, bound to itself.
    bool known = false;
    for (auto& record : gPnp.interfaces) {
      // Links compare case-insensitively, so a registration that differs only in case finds the
      // same record.
      if (Lower(record.symbolicLink) != Lower(link)) continue;
      record.pdo = physicalDeviceObject;
      known = true;
    }
    // The reference string is stored as given; OpenDeviceInterface puts a backslash before it when
    // it names the file.
    if (!known) gPnp.interfaces.push_back({physicalDeviceObject, *interfaceClassGuid, reference, link, false});
  }
  // Allocation happens outside the lock; if it fails, the record stays registered.
  return AllocateString(link, symbolicLinkName);
}

// Enabling an enabled link gives STATUS_OBJECT_NAME_EXISTS and disabling a disabled one gives
// STATUS_OBJECT_NAME_NOT_FOUND, both leaving the flag as it was; an unknown link also gives
// STATUS_OBJECT_NAME_NOT_FOUND. The loop returns at the first match.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolicLinkName, BOOLEAN enable) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
  std::u16string link = Lower(FromUnicodeString(symbolicLinkName));
  std::lock_guard<std::mutex> guard(gPnpMutex);
  for (auto& record : gPnp.interfaces) {
    if (Lower(record.symbolicLink) != link) continue;
    if (enable && record.enabled) return STATUS_OBJECT_NAME_EXISTS;
    if (!enable && !record.enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    record.enabled = enable != FALSE;
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Follows the usual size-query protocol: resultLength gets the needed size, or 0 when the property
// is absent, and a short buffer gets STATUS_BUFFER_TOO_SMALL with nothing copied.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT deviceObject, DEVICE_REGISTRY_PROPERTY deviceProperty, ULONG bufferLength,
                             PVOID propertyBuffer, PULONG resultLength) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
  std::lock_guard<std::mutex> guard(gPnpMutex);
  DeviceNode& node = NodeOf(deviceObject);
  auto it = node.registryProperties.find(deviceProperty);
  if (it == node.registryProperties.end()) {
    if (resultLength) *resultLength = 0;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  ULONG needed = static_cast<ULONG>(it->second.size());
  if (resultLength) *resultLength = needed;
  if (bufferLength < needed) return STATUS_BUFFER_TOO_SMALL;
  // A zero-length property copies nothing, so a null buffer with length 0 succeeds.
  if (needed) std::memcpy(propertyBuffer, it->second.data(), needed);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT pdo, const DEVPROPKEY* propertyKey, LCID, ULONG, DEVPROPTYPE type,
                                 ULONG size, PVOID data) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetDevicePropertyData");
  // Null data is allowed only with size 0, which stores an empty value.
  if (size && !data) return STATUS_INVALID_PARAMETER;
  if (type == DEVPROP_TYPE_STRING) {
    auto* text = static_cast<const WCHAR*>(data);
    // A string value must be a whole number of WCHARs ending in NUL: u"ab" with its terminator is
    // 6 bytes with text[2] == 0 and passes, while the same text in 4 bytes fails on text[1].
    if (size < sizeof(WCHAR) || size % sizeof(WCHAR) || text[size / sizeof(WCHAR) - 1] != 0) {
      Violation("IoSetDevicePropertyData of a string that is not terminated within its %u bytes", size);
      return STATUS_INVALID_PARAMETER;
    }
  }
  std::lock_guard<std::mutex> guard(gPnpMutex);
  DeviceNode& node = NodeOf(pdo);
  platform::DevicePropertyValue value{
      type, std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size)};
  // Setting a key again replaces its type and bytes in place, keeping one entry per key.
  for (auto& [key, stored] : node.properties) {
    if (IsEqualDevPropKey(key, *propertyKey)) {
      stored = value;
      return STATUS_SUCCESS;
    }
  }
  node.properties.push_back({*propertyKey, value});
  return STATUS_SUCCESS;
}

// Reads through GetDevicePropertyData, which takes the lock. requiredSize and type are filled even
// when the buffer is too small, so a caller can query with size 0 and retry.
NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT pdo, const DEVPROPKEY* propertyKey, LCID, ULONG, ULONG size, PVOID data,
                                 PULONG requiredSize, DEVPROPTYPE* type) {
  platform::DevicePropertyValue value;
  if (!platform::GetDevicePropertyData(pdo, *propertyKey, &value)) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (requiredSize) *requiredSize = static_cast<ULONG>(value.data.size());
  if (type) *type = value.type;
  if (size < value.data.size()) return STATUS_BUFFER_TOO_SMALL;
  if (!value.data.empty()) std::memcpy(data, value.data.data(), value.data.size());
  return STATUS_SUCCESS;
}

// Resolves the device or driver key path and creates it in the in-memory registry so it exists on
// first use, then opens it through ZwOpenKey with the caller's access. Any other key type is
// rejected with the handle left null.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT deviceObject, ULONG devInstKeyType, ACCESS_MASK desiredAccess,
                                 PHANDLE devInstRegKey) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
  *devInstRegKey = nullptr;
  if (devInstKeyType != PLUGPLAY_REGKEY_DEVICE && devInstKeyType != PLUGPLAY_REGKEY_DRIVER)
    return STATUS_INVALID_PARAMETER;
  std::u16string path = platform::DeviceKeyPath(deviceObject, devInstKeyType);
  platform::CreateRegistryKey(path);
  // The UNICODE_STRING borrows path's buffer without a terminator, and ZwOpenKey reads it by
  // Length; path lives until that call returns.
  UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(devInstRegKey, desiredAccess, &attributes);
}

// ---------------------------------------------------------------------------------------------
// Power
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT deviceObject, UCHAR minorFunction, POWER_STATE powerState,
                           PREQUEST_POWER_COMPLETE completionFunction, PVOID context, PIRP* irp) {
  // Power requests may be made up to DISPATCH_LEVEL, unlike the Plug and Play calls above, which
  // need PASSIVE_LEVEL.
  RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
  if (irp) *irp = nullptr;
  // Only set and query requests are built, and they are always device power requests.
  if (minorFunction != IRP_MN_SET_POWER && minorFunction != IRP_MN_QUERY_POWER) return STATUS_INVALID_PARAMETER_2;
  if (ShouldFail(platform::Fault::Irp)) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT top = platform::TopOfStack(deviceObject);
  PIRP request = NewIrp(top->StackSize, IrpOrigin::Callback);
  // A stack that completes the IRP without setting a status reports STATUS_NOT_SUPPORTED.
  request->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minorFunction;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State = powerState;
  // The completion copies IoStatus before freeing the IRP's record, then calls the optional
  // callback with that copy and the original arguments.
  RecordOf(request)->onComplete = [deviceObject, minorFunction, powerState, completionFunction, context](PIRP done) {
    IO_STATUS_BLOCK status = done->IoStatus;
    FreeIrpRecord(done);
    if (completionFunction) completionFunction(deviceObject, minorFunction, powerState, context, &status);
  };
  // The power manager delivers the request from its own thread, after this call returns.
  PostSystemWork([top, request] { IoCallDriver(top, request); });
  return STATUS_PENDING;
}

// Returns the state it is given and records nothing.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) { return state; }

// Has no effect here.
void PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) { return IoCallDriver(deviceObject, irp); }

// ---------------------------------------------------------------------------------------------
// The host's side
namespace platform {

// Returns a copy, so callers can inspect records without holding gPnpMutex.
std::vector<DeviceInterfaceRecord> DeviceInterfaces() {
  std::lock_guard<std::mutex> guard(gPnpMutex);
  return gPnp.interfaces;
}

// Opens a link as a user-mode open would: the last matching record is used, and it must be enabled
// and bound to a live device. The create request goes to the top of that device's stack, with the
// file named by the reference string; on failure the file object is deleted and *file stays null.
NTSTATUS OpenDeviceInterface(const std::u16string& symbolicLink, PFILE_OBJECT* file) {
  *file = nullptr;
  DeviceInterfaceRecord found{};
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(gPnpMutex);
    for (auto& record : gPnp.interfaces) {
      if (Lower(record.symbolicLink) == Lower(symbolicLink)) {
        found = record;
        known = true;
      }
    }
  }
  // A removed device is opened through no link of its own, whoever still holds its object.
  if (!known || !found.enabled || !IsLiveDevice(found.pdo)) return STATUS_OBJECT_NAME_NOT_FOUND;
  PDEVICE_OBJECT top = TopOfStack(found.pdo);
  PFILE_OBJECT opened = CreateFileObject(top, u"\\" + found.referenceString);
  Request request(top, IRP_MJ_CREATE);
  request.File(opened);
  NTSTATUS status = request.Send();
  // A pending create is waited on, so the function returns the final status.
  if (status == STATUS_PENDING) request.Wait();
  status = request.Status();
  if (!NT_SUCCESS(status)) {
    DeleteFileObject(opened);
    return status;
  }
  *file = opened;
  return status;
}

// Sends IRP_MJ_CLOSE to the file's device and deletes the file object whatever status comes back.
NTSTATUS CloseFile(PFILE_OBJECT file) {
  NTSTATUS status;
  {
    // The request sits in its own block, so it is destroyed before the file object it carries is
    // deleted.
    Request request(file->DeviceObject, IRP_MJ_CLOSE);
    request.File(file);
    status = request.Send();
    if (status == STATUS_PENDING) request.Wait();
    status = request.Status();
  }
  DeleteFileObject(file);
  return status;
}

// Creates the device's node if it has none, as NodeOf does, and returns a copy of the stored
// value.
bool GetDevicePropertyData(PDEVICE_OBJECT pdo, const DEVPROPKEY& key, DevicePropertyValue* value) {
  std::lock_guard<std::mutex> guard(gPnpMutex);
  for (auto& [stored, data] : NodeOf(pdo).properties) {
    if (IsEqualDevPropKey(stored, key)) {
      *value = data;
      return true;
    }
  }
  return false;
}

void SetDeviceRegistryProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                               const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> guard(gPnpMutex);
  NodeOf(pdo).registryProperties[property] = data;
}

// Builds the registry string layout: each string ends in NUL, and a list of more than one string,
// or any hardware or compatible ID list, gets a second NUL to end the list. {"A","B"} gives
// A\0B\0\0 (10 bytes), a single description "A" gives A\0 (4 bytes), and a single hardware ID "A"
// gives A\0\0.
void SetDeviceRegistryString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                             const std::vector<std::u16string>& strings) {
  std::u16string joined;
  for (auto& s : strings) {
    joined += s;
    joined.push_back(0);
  }
  if (strings.size() > 1 || property == DevicePropertyHardwareID || property == DevicePropertyCompatibleIDs)
    joined.push_back(0);
  std::vector<uint8_t> data(joined.size() * sizeof(char16_t));
  std::memcpy(data.data(), joined.data(), data.size());
  SetDeviceRegistryProperty(pdo, property, data);
}

// Sets the instance used by later link and key paths; links already registered keep their old
// text.
void SetDeviceInstance(PDEVICE_OBJECT pdo, const std::u16string& instance) {
  std::lock_guard<std::mutex> guard(gPnpMutex);
  NodeOf(pdo).instance = instance;
}

// The device key lives under Enum\<instance>\Device Parameters. The driver key lives under the
// Control\Class path below, with backslashes in the instance turned into '#', so ROOT\KORVEL\0001
// becomes ROOT#KORVEL#0001. Any key type other than PLUGPLAY_REGKEY_DEVICE gets the driver path.
std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo, ULONG keyType) {
  std::u16string instance;
  {
    std::lock_guard<std::mutex> guard(gPnpMutex);
    instance = NodeOf(pdo).instance;
  }
  if (keyType == PLUGPLAY_REGKEY_DEVICE)
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + instance + u"\\Device Parameters";
  std::u16string flat = instance;
  for (auto& c : flat)
    if (c == u'\\') c = u'#';
  return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\" +
         flat;
}

}  // namespace platform
