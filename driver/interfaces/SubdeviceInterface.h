// SubdeviceInterface: what the adapter and the stream engines ask of both miniports, and the
// miniports' create functions.
#pragma once

#include <portcls.h>

// {1C704CEB-6111-4878-A9AF-0575E1C79F76}
inline constexpr GUID IID_SubdeviceInterface = {
    0x1C704CEB, 0x6111, 0x4878, {0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC7, 0x9F, 0x76}};

struct SubdeviceInterface : public IUnknown {
  // Wave miniport: writes its connection value. Topology miniport: maps that value to the
  // topology pin the wave subdevice connects to and writes the pin back.
  virtual NTSTATUS ResolveConnection(ULONG* value) = 0;
  // The null-terminated name under which the subdevice is registered.
  virtual const WCHAR* GetSubdeviceName() = 0;
};

typedef NTSTATUS (*PFN_CREATE_MINIPORT_TOPOLOGY)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                                 POOL_TYPE poolType);
typedef NTSTATUS (*PFN_CREATE_MINIPORT_WAVERT)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                               POOL_TYPE poolType, ULONG engineIndex);

// Weak, so a driver image linked without its miniports finds no create function (and its
// start fails as for a missing one) instead of failing to link.
__attribute__((weak)) NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                                      POOL_TYPE poolType);
__attribute__((weak)) NTSTATUS CreateMiniportWaveRT(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                                    POOL_TYPE poolType, ULONG engineIndex);
