/*
 * Builds the three report sections for a started device: each subdevice PortCls holds with its
 * port kind, each physical connection with its ends named by subdevice, and each device interface
 * the adapter registered with whether it is enabled. The subdevice list is read once and reused to
 * turn connection ends from port pointers into subdevice names.
 */
#include "PortClsReport.h"

#include <testing/portcls.h>

#include <cstdio>

#include "adapter/Adapter.h"
#include "devices/DeviceFile.h"

namespace testbed {
namespace {

// Registry brace form in uppercase hex: 38 characters and the terminator fit the 40-byte buffer.
std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

// Any port class other than topology or WaveRT is reported as "other".
const char* PortKind(const GUID& portClass) {
  if (IsEqualGUID(portClass, CLSID_PortTopology)) return "topology";
  if (IsEqualGUID(portClass, CLSID_PortWaveRT)) return "wavert";
  return "other";
}

// COM identity: what PortCls keeps for the ends of a physical connection.
PUNKNOWN Identity(PUNKNOWN unknown) {
  PUNKNOWN identity = nullptr;
  // A null pointer, or one that does not answer QueryInterface, stands as its own identity.
  if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&identity)))) {
    return unknown;
  }
  // The reference QueryInterface added is dropped at once; the pointer is only compared, never
  // called through.
  identity->Release();
  return identity;
}

// A physical connection names its ends by port; the report names them by subdevice.
nlohmann::ordered_json SubdeviceOfPort(const std::vector<platform::SubdeviceRecord>& subdevices, PUNKNOWN port) {
  for (const platform::SubdeviceRecord& record : subdevices) {
    // The raw pointer is tried first, then its COM identity, so either form recorded for a
    // connection end matches; an end no subdevice matches becomes JSON null.
    if (record.port == port || Identity(record.port) == port) return Utf16ToUtf8(record.name);
  }
  return nullptr;
}

}  // namespace

PortClsReport CapturePortClsReport(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT) {
  PortClsReport report;
  // Without a functional device, all three sections stay empty arrays.
  if (functionalDevice == nullptr) return report;
  const std::vector<platform::SubdeviceRecord> subdevices = platform::Subdevices(functionalDevice);
  for (const platform::SubdeviceRecord& record : subdevices) {
    report.subdevices.push_back({{"name", Utf16ToUtf8(record.name)}, {"port", PortKind(record.portClass)}});
  }
  for (const platform::PhysicalConnectionRecord& connection : platform::PhysicalConnections(functionalDevice)) {
    report.physicalConnections.push_back({{"from", SubdeviceOfPort(subdevices, connection.from)},
                                          {"from_pin", connection.fromPin},
                                          {"to", SubdeviceOfPort(subdevices, connection.to)},
                                          {"to_pin", connection.toPin}});
  }
  const AdapterExtension* extension = GetAdapterExtension(functionalDevice);
  struct Interface {
    const GUID& interfaceClass;
    BOOLEAN registered;
    BOOLEAN enabled;
  };
  // Only registered interfaces appear; one that is registered but disabled shows "enabled": false.
  for (const Interface& i : {Interface{kAsioInterfaceClass, extension->AsioRegistered, extension->AsioEnabled},
                             Interface{kEnumInterfaceClass, extension->EnumRegistered, extension->EnumEnabled}}) {
    if (i.registered)
      report.deviceInterfaces.push_back({{"class", GuidText(i.interfaceClass)}, {"enabled", bool(i.enabled)}});
  }
  return report;
}

}  // namespace testbed
