// What the port class driver holds for an adapter's device: subdevices, physical connections,
// the adapter's power management and the requests it handled by default.
#pragma once

#include <string>
#include <vector>

#include "../portcls.h"
#include "com_ref.h"

namespace platform {

// Each record holds references on its port and miniport, so it stays valid however the
// driver unregisters the subdevice meanwhile.
struct SubdeviceRecord {
  std::u16string name;
  GUID portClass;
  ComRef<IUnknown> port;      // the port's unknown, as registered
  ComRef<IUnknown> miniport;  // the miniport the port was initialised with
};
std::vector<SubdeviceRecord> Subdevices(PDEVICE_OBJECT fdo);

struct PhysicalConnectionRecord {
  PUNKNOWN from;
  ULONG fromPin;
  PUNKNOWN to;
  ULONG toPin;
};
std::vector<PhysicalConnectionRecord> PhysicalConnections(PDEVICE_OBJECT fdo);

struct DispatchedIrp {
  UCHAR majorFunction;
  UCHAR minorFunction;
};
std::vector<DispatchedIrp> DefaultDispatched(PDEVICE_OBJECT fdo);
bool HasAdapterPowerManagement(PDEVICE_OBJECT fdo);
DEVICE_POWER_STATE AdapterPowerState(PDEVICE_OBJECT fdo);
std::vector<ULONG> ForwardedContentIds();

}  // namespace platform
