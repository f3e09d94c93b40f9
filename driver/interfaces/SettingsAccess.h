// Registry access of the driver's configuration: the "Settings" values under the driver key,
// the device's hardware key, and values under an absolute registry path.
#pragma once

#include <portcls.h>

constexpr ULONG kSettingsRead = 1;
constexpr ULONG kSettingsWrite = 2;

// Longest value name that AccessSettingsValueIndexed formats, without its terminator.
constexpr ULONG kIndexedValueNameChars = 49;

NTSTATUS AccessSettingsKey(PDEVICE_OBJECT deviceObject, ULONG mode, PCWSTR subkeyName, PCWSTR valueName, ULONG type,
                           PVOID data, ULONG size);

NTSTATUS AccessSettingsValue(PDEVICE_OBJECT deviceObject, ULONG mode, PVOID data, ULONG size, PCWSTR valueName);

NTSTATUS AccessSettingsValueIndexed(PDEVICE_OBJECT deviceObject, ULONG mode, PVOID data, ULONG size, PCWSTR namePrefix,
                                    ULONG index);

NTSTATUS ReadDeviceHardwareValue(PDEVICE_OBJECT deviceObject, PCWSTR valueName, ULONG type, ULONG size, PVOID out);

// Mode 1 reads, any other mode writes. A write stores size + 2 bytes (size counts a string's
// characters without its terminator), so the caller passes a buffer of size + 2 readable bytes.
NTSTATUS AccessRegistryPath(PCWSTR keyPath, PCWSTR valueName, ULONG size, PVOID data, ULONG mode, ULONG type);
