// The adapter's part of the device extension: what the adapter keeps per device, read also by the
// HALs and miniports that name or serialise against the adapter's subdevices.
#pragma once

#include <portcls.h>

#include "interfaces/AudioHalInterface.h"

constexpr ULONG kAdapterDeviceExtensionSize = 704;
constexpr ULONG kTerminalNameSlots = 24;

// The adapter's part of the device extension, after the PortCls part.
struct AdapterExtension {
  AudioHalInterface* Hal;  // the started HAL, set and cleared under HalLock
  PDEVICE_OBJECT FunctionalDevice;
  PDEVICE_OBJECT LowerDevice;
  PDEVICE_OBJECT PhysicalDevice;
  UCHAR RenderNameCount[kTerminalNameSlots];
  UCHAR CaptureNameCount[kTerminalNameSlots];
  BOOLEAN AsioRegistered;
  UNICODE_STRING AsioLink;
  BOOLEAN AsioEnabled;
  BOOLEAN EnumRegistered;
  UNICODE_STRING EnumLink;
  BOOLEAN EnumEnabled;
  KMUTEX AdapterDeviceMutex;  // serialises the adapter's registration work with the miniports
  PUNKNOWN TopologyPort;      // the registered topology port, held from start to stop or removal
  KSPIN_LOCK HalLock;         // a dispatch routine's reference on Hal against a stop that takes it
};
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension) <= kAdapterDeviceExtensionSize);

inline AdapterExtension* GetAdapterExtension(PDEVICE_OBJECT deviceObject) {
  return reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(deviceObject->DeviceExtension) +
                                             PORT_CLASS_DEVICE_EXTENSION_SIZE);
}
