#include "DriverHost.h"

#include <devpkey.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "Adapter.h"
#include "BuildEntry.h"
#include "PortClsReport.h"
#include "USBDev.h"
#include "UsbHalFactory.h"
#include "devices/UsbDeviceModel.h"
#include "pnp/PnpManager.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

std::string Hex(const char* format, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

ordered_json StringOrNull(const DeviceFile& device, size_t descriptorOffset) {
  if (device.deviceDescriptor.size() <= descriptorOffset) return nullptr;
  const auto it = device.strings.find(device.deviceDescriptor[descriptorOffset]);
  if (it == device.strings.end()) return nullptr;
  return Utf16ToUtf8(it->second);
}

ordered_json DeviceSection(const UsbDeviceModel& model, const DeviceFile& device) {
  constexpr size_t kManufacturerIndexOffset = 14;
  constexpr size_t kProductIndexOffset = 15;
  return {{"vid", Hex("0x%04X", model.VendorId())},
          {"pid", Hex("0x%04X", model.ProductId())},
          {"manufacturer", StringOrNull(device, kManufacturerIndexOffset)},
          {"product", StringOrNull(device, kProductIndexOffset)}};
}

ordered_json DeviceProperty(PDEVICE_OBJECT pdo, const DEVPROPKEY& key) {
  WCHAR text[256] = {};
  ULONG required = 0;
  DEVPROPTYPE type = 0;
  if (!NT_SUCCESS(IoGetDevicePropertyData(pdo, &key, LOCALE_NEUTRAL, 0, sizeof(text) - sizeof(WCHAR), text,
                                          &required, &type))) {
    return nullptr;
  }
  return Utf16ToUtf8(std::u16string(text));
}

// A start that failed keeps no HAL, but the class chosen for the device still says why.
ordered_json HalName(PDEVICE_OBJECT fdo) {
  if (fdo == nullptr) return nullptr;
  AudioHalInterface* hal = GetAdapterExtension(fdo)->Hal;
  const char* name = hal != nullptr ? static_cast<CUSBDev*>(static_cast<CAudioHal*>(hal))->GetHalClassName()
                                    : UsbHalFactoryLastClassName();
  return name != nullptr ? ordered_json(name) : ordered_json(nullptr);
}

ordered_json PoolSection() {
  ordered_json pool = ordered_json::array();
  for (const auto& usage : platform::OutstandingPool()) {
    pool.push_back({{"tag", platform::TagText(usage.tag)}, {"count", usage.count}, {"bytes", usage.bytes}});
  }
  return pool;
}

}  // namespace

ordered_json RunDriverHost(const HostOptions& options, const DeviceFile& device) {
  UsbDeviceModel model(device);
  PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
  PnpManager pnp(BuildDriverEntry());
  ordered_json report;
  report["build"] = BuildName();
  report["device"] = DeviceSection(model, device);

  NTSTATUS status = pnp.LoadDriver();
  if (NT_SUCCESS(status)) status = pnp.AddDevice(pdo);
  if (NT_SUCCESS(status)) status = pnp.StartDevice();
  report["start_status"] = Hex("0x%08X", static_cast<unsigned>(status));
  report["hal"] = HalName(pnp.FunctionalDevice());
  const PortClsReport portcls = CapturePortClsReport(pnp.FunctionalDevice(), pdo);
  report["subdevices"] = portcls.subdevices;
  report["physical_connections"] = portcls.physicalConnections;
  report["device_interfaces"] = portcls.deviceInterfaces;
  report["device_properties"] = {{"friendly_name", DeviceProperty(pdo, DEVPKEY_Device_FriendlyName)},
                                 {"manufacturer", DeviceProperty(pdo, DEVPKEY_Device_Manufacturer)}};

  NTSTATUS removeStatus = STATUS_SUCCESS;
  if (pnp.FunctionalDevice() != nullptr) {
    if (options.surpriseRemoval) {
      model.Unplug();
      pnp.SurpriseRemoveDevice();
    }
    removeStatus = pnp.RemoveDevice();
  }
  report["remove_status"] = Hex("0x%08X", static_cast<unsigned>(removeStatus));
  pnp.UnloadDriver();
  platform::usb::Remove(pdo);
  report["pool_outstanding"] = PoolSection();
  return report;
}

int DriverHostMain(const std::vector<std::string>& arguments) {
  const HostOptionsResult parsed = ParseHostOptions(arguments, {BuildName()});
  if (!parsed.options) {
    std::cerr << "driver-host: " << parsed.error << "\n" << HostUsage() << "\n";
    return 2;
  }
  const DeviceFileResult device = LoadDeviceFile(parsed.options->device);
  if (!device.file) {
    std::cerr << "driver-host: " << device.error << "\n";
    return 2;
  }
  const std::string text = RunDriverHost(*parsed.options, *device.file).dump(2);
  if (parsed.options->report.empty()) {
    std::cout << text << "\n";
    return 0;
  }
  std::ofstream out(parsed.options->report);
  out << text << "\n";
  if (!out) {
    std::cerr << "driver-host: cannot write " << parsed.options->report << "\n";
    return 2;
  }
  return 0;
}

}  // namespace testbed
