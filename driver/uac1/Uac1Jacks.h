// Jack descriptions of UAC1 terminals as the headsets report them through vendor requests to
// the Audio Control interface, and their live connection state. PASSIVE_LEVEL.
#pragma once

#include "AudioHalInterface.h"
#include "UsbDeviceInterface.h"

// Reads a terminal's jack records (pool tag "UA10"; the caller frees them). *Answered tells
// whether the device answered the count request at all; only whole entries that arrived
// become records, the rest stay zero.
NTSTATUS Uac1ReadJackRecords(UsbDeviceInterface* Usb, ULONG UnitId, BOOLEAN* Answered, ULONG* Count,
                             JackDescriptionRecord** Records);

// One zeroed record that the HAL's default for the direction and index fills.
NTSTATUS Uac1DefaultJackRecord(AudioHalInterface* Hal, ULONG Direction, ULONG TerminalTypeIndex,
                               JackDescriptionRecord** Record);

// Sets IsConnected of each record from the device's jack status: connected when the jack's
// channels are reported, else unless its configuration says not connected. The result is the
// status request's, or success once a jack counts as connected by its configuration.
NTSTATUS Uac1ApplyJackState(UsbDeviceInterface* Usb, ULONG UnitId, JackDescriptionRecord* Records, ULONG Jacks);

// Validates a caller's buffer for Jacks records.
BOOLEAN Uac1JackBufferFits(ULONG Size, const JackDescriptionRecord* Records, ULONG Jacks);
