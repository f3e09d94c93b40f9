// Registry access of the driver's configuration. Everything here runs at PASSIVE_LEVEL.
#include "interfaces/SettingsAccess.h"

#include <ntstrsafe.h>

#include "common/CoreTrace.h"
#include "common/PoolTag.h"

namespace {

// Header room in front of Data, so a buffer of a value's size plus this holds the whole answer in
// one query.
constexpr ULONG kQueryHeaderSlack = 16;

PCWSTR const kSettingsKeyName = u"Settings";

bool IsSupportedType(ULONG type) { return type == REG_SZ || type == REG_BINARY || type == REG_DWORD; }

// Copies a KEY_VALUE_PARTIAL_INFORMATION answer out when it fits the caller's buffer.
NTSTATUS CopyPartialInformation(NTSTATUS queryStatus, const KEY_VALUE_PARTIAL_INFORMATION* info, PVOID out,
                                ULONG size) {
  // A failed query other than an overflow returns with out untouched; otherwise a value longer
  // than size copies nothing and gives STATUS_UNSUCCESSFUL, so an 8-byte value read into 4 bytes
  // fails, while a shorter value fills only its own length of out.
  if (!NT_SUCCESS(queryStatus) && queryStatus != STATUS_BUFFER_OVERFLOW) return queryStatus;
  if (info->DataLength > size) return STATUS_UNSUCCESSFUL;
  RtlCopyMemory(out, info->Data, info->DataLength);
  return queryStatus;
}

// Releases an IRegistryKey and clears the pointer.
void ReleaseKey(PREGISTRYKEY& key) {
  // Clearing the pointer lets the cleanup release all three keys unconditionally, including keys
  // that were never opened.
  if (key != nullptr) {
    key->Release();
    key = nullptr;
  }
}

NTSTATUS OpenSubKey(PREGISTRYKEY parent, PCWSTR name, PREGISTRYKEY* out) {
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, name);
  // NewSubKey opens the subkey or creates it when it is absent, so even a read can leave Settings
  // or the named subkey created.
  return parent->NewSubKey(out, nullptr, KEY_ALL_ACCESS, &keyName, REG_OPTION_NON_VOLATILE, nullptr);
}

NTSTATUS QueryKeyValue(PREGISTRYKEY key, PCWSTR valueName, PVOID data, ULONG size) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  // Holds size bytes of data plus header, so any value that fits the caller's buffer comes back in
  // one query.
  const ULONG length = size + kQueryHeaderSlack;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, length, kTagHelp));
  if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(info, length);
  ULONG resultLength = 0;
  NTSTATUS status = key->QueryValueKey(&name, KeyValuePartialInformation, info, length, &resultLength);
  status = CopyPartialInformation(status, info, data, size);
  ExFreePool(info);
  return status;
}

// Asks a value's size, then reads it into a buffer of that size + 16 (the stored size decides,
// not the caller's) and copies it out when it fits.
NTSTATUS QueryHandleValue(HANDLE key, PCWSTR valueName, ULONG tag, PVOID out, ULONG size) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  KEY_VALUE_PARTIAL_INFORMATION probe = {};
  ULONG needed = 0;
  NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &probe, sizeof(probe), &needed);
  // Success and STATUS_BUFFER_OVERFLOW both report the stored DataLength in probe; any other
  // status, such as a missing value, returns before allocating.
  if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) return status;
  const ULONG length = probe.DataLength + kQueryHeaderSlack;
  auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, length, tag));
  if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(info, length);
  status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, length, &needed);
  status = CopyPartialInformation(status, info, out, size);
  ExFreePool(info);
  return status;
}

}  // namespace

NTSTATUS AccessSettingsKey(PDEVICE_OBJECT deviceObject, ULONG mode, PCWSTR subkeyName, PCWSTR valueName, ULONG type,
                           PVOID data, ULONG size) {
  PAGED_CODE();
  // The type is checked before the arguments, so an unsupported type gives STATUS_UNSUCCESSFUL
  // even with a null device object.
  if (!IsSupportedType(type)) return STATUS_UNSUCCESSFUL;
  if (deviceObject == nullptr || valueName == nullptr) return STATUS_INVALID_PARAMETER;

  PREGISTRYKEY driverKey = nullptr;
  PREGISTRYKEY settingsKey = nullptr;
  PREGISTRYKEY subKey = nullptr;
  // Each key opens only after its parent did: the driver key, then Settings, then subkeyName under
  // Settings when it is given; the first failure becomes the returned status.
  NTSTATUS status = PcNewRegistryKey(&driverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS, deviceObject, nullptr,
                                     nullptr, 0, nullptr);
  if (NT_SUCCESS(status)) status = OpenSubKey(driverKey, kSettingsKeyName, &settingsKey);
  if (NT_SUCCESS(status) && subkeyName != nullptr) status = OpenSubKey(settingsKey, subkeyName, &subKey);
  if (NT_SUCCESS(status)) {
    PREGISTRYKEY target = subKey != nullptr ? subKey : settingsKey;
    // Any mode other than kSettingsRead writes size bytes of data with the given type.
    if (mode == kSettingsRead) {
      status = QueryKeyValue(target, valueName, data, size);
    } else {
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, valueName);
      status = target->SetValueKey(&name, type, data, size);
    }
  }
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_VERBOSE, "AccessSettingsKey: mode %u status 0x%08X", mode, status);
  }
  // Child keys are released first, and keys still nullptr are skipped.
  ReleaseKey(subKey);
  ReleaseKey(settingsKey);
  ReleaseKey(driverKey);
  return status;
}

NTSTATUS AccessSettingsValue(PDEVICE_OBJECT deviceObject, ULONG mode, PVOID data, ULONG size, PCWSTR valueName) {
  PAGED_CODE();
  // These values always sit directly under Settings and are written as REG_BINARY.
  return AccessSettingsKey(deviceObject, mode, nullptr, valueName, REG_BINARY, data, size);
}

NTSTATUS AccessSettingsValueIndexed(PDEVICE_OBJECT deviceObject, ULONG mode, PVOID data, ULONG size, PCWSTR namePrefix,
                                    ULONG index) {
  PAGED_CODE();
  WCHAR name[kIndexedValueNameChars + 1] = {};
  // The name is namePrefix followed by the decimal index, so prefix Gain and index 3 give Gain3; a
  // name longer than kIndexedValueNameChars fails here before any key is opened.
  NTSTATUS status = RtlStringCchPrintfW(name, kIndexedValueNameChars + 1, u"%s%d", namePrefix, index);
  if (!NT_SUCCESS(status)) return status;
  return AccessSettingsValue(deviceObject, mode, data, size, name);
}

NTSTATUS ReadDeviceHardwareValue(PDEVICE_OBJECT deviceObject, PCWSTR valueName, ULONG /*type*/, ULONG size, PVOID out) {
  PAGED_CODE();
  // The type argument is ignored: the value comes from the physical device object's hardware key,
  // opened read-only and closed whatever the query returns.
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = PcGetPhysicalDeviceObject(deviceObject, &pdo);
  if (!NT_SUCCESS(status)) return status;
  HANDLE key = nullptr;
  status = IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
  if (!NT_SUCCESS(status)) return status;

  status = QueryHandleValue(key, valueName, kTagReadBuffer, out, size);
  ZwClose(key);
  return status;
}

NTSTATUS AccessRegistryPath(PCWSTR keyPath, PCWSTR valueName, ULONG size, PVOID data, ULONG mode, ULONG type) {
  PAGED_CODE();
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, keyPath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  ULONG disposition = 0;
  // ZwCreateKey opens or creates the key, so even a read leaves keyPath in place.
  NTSTATUS status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
  if (!NT_SUCCESS(status)) return status;

  // A null or empty valueName only opens or creates the key and returns that status.
  if (valueName != nullptr && valueName[0] != 0) {
    if (mode == kSettingsRead) {
      status = QueryHandleValue(key, valueName, kTagHelp, data, size);
    } else {
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, valueName);
      status = ZwSetValueKey(key, &name, 0, type, data, size + 2);
    }
  }
  ZwClose(key);
  return status;
}
