#include "PortClsReport.h"

#include <cstdio>

#include "Adapter.h"

namespace testbed {
namespace {

std::string GuidText(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

}  // namespace

PortClsReport CapturePortClsReport(PDEVICE_OBJECT functionalDevice, PDEVICE_OBJECT) {
  PortClsReport report;
  if (functionalDevice == nullptr) return report;
  const AdapterExtension* extension = GetAdapterExtension(functionalDevice);
  struct Interface {
    const GUID& interfaceClass;
    BOOLEAN registered;
    BOOLEAN enabled;
  };
  for (const Interface& i : {Interface{kAsioInterfaceClass, extension->AsioRegistered, extension->AsioEnabled},
                             Interface{kEnumInterfaceClass, extension->EnumRegistered, extension->EnumEnabled}}) {
    if (i.registered) report.deviceInterfaces.push_back({{"class", GuidText(i.interfaceClass)}, {"enabled", bool(i.enabled)}});
  }
  return report;
}

}  // namespace testbed
