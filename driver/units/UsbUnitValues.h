// Per-unit registry values under "Settings": one per channel and terminal type index
// ("Unit10_ 2_1": unit 10, index 2, channel 1), one per unit ("Unit03_") and one per unit
// parameter ("Unit03_1": unit 3, parameter 1).
#pragma once

#include <wdm.h>

#include "interfaces/SettingsAccess.h"

NTSTATUS AccessChannelValue(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, ULONG terminalTypeIndex,
                            ULONG channel, PVOID data, ULONG size);
NTSTATUS AccessUnitValue(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, PVOID data, ULONG size);
NTSTATUS AccessUnitParameter(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, ULONG index, PVOID data,
                             ULONG size);

// Terminal type index of a USB wTerminalType, for input terminals and for chip output terminals.
ULONG InputTerminalTypeIndex(USHORT terminalType);
ULONG OutputTerminalTypeIndex(USHORT terminalType);

// The per-channel values every USB on/off and volume unit keeps: its cache, backed by the
// channel's registry value for the current terminal type.
template <typename Value>
struct UsbChannelValues {
  PDEVICE_OBJECT DeviceObject;
  ULONG UnitId;
  ULONG TerminalTypeIndex;

  // Each channel starts from what the device reports, unless the registry keeps a value.
  template <typename ReadDevice>
  void Load(Value* values, ULONG channelCount, ReadDevice readDevice) const {
    for (ULONG channel = 0; channel < channelCount; ++channel) {
      Value value = 0;
      readDevice(channel, &value);
      AccessChannelValue(DeviceObject, kSettingsRead, UnitId, TerminalTypeIndex, channel, &value, sizeof(value));
      values[channel] = value;
    }
  }

  void Store(Value* values, ULONG channel, Value value) const {
    values[channel] = value;
    AccessChannelValue(DeviceObject, kSettingsWrite, UnitId, TerminalTypeIndex, channel, &value, sizeof(value));
  }
};

// Sends every cached channel value again. A channel the device refuses keeps the device's own
// value and the others still get theirs; the first refusal is answered.
template <typename Value, typename SetChannel>
NTSTATUS RestoreChannelValues(const Value* values, ULONG channelCount, SetChannel setChannel) {
  if (channelCount == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG channel = 0; channel < channelCount; ++channel) {
    const NTSTATUS status = setChannel(channel, values[channel]);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}
