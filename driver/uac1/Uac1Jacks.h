// Jack descriptions of UAC1 terminals as the headsets report them through vendor requests to
// the Audio Control interface, and their live connection state. PASSIVE_LEVEL.
#pragma once

#include "interfaces/AudioHalInterface.h"
#include "uac1/Uac1Requests.h"
#include "interfaces/UsbDeviceInterface.h"

// How a terminal family reaches its device for types and jacks: the UAC1 headsets' vendor
// requests or the UAC2 class requests, and the pool tag of its allocations.
struct UacTerminalRequests {
  Uac1RequestKind Kind;
  UCHAR TypeList;  // in, the terminal-type list
  UCHAR Current;   // in: the current type, the jack descriptions, the jack status
  UCHAR Select;    // out, the terminal type to use
  ULONG Tag;
};
// type list 0x86, current 0x81, select 0x01 (vendor requests to the Audio Control interface);
// Tag is what the terminal allocates with.
constexpr UacTerminalRequests Uac1VendorTerminalRequests(ULONG Tag) {
  return {Uac1RequestKind::Vendor, 0x86, 0x81, 0x01, Tag};
}
extern const UacTerminalRequests kUac1TerminalRequests;

// Reads a terminal's jack records (pool tag "UA10"; the caller frees them). *Answered tells
// whether the device answered the count request at all; only whole entries that arrived
// become records, the rest stay zero.
NTSTATUS Uac1ReadJackRecords(UsbDeviceInterface* Usb, const UacTerminalRequests& Requests, ULONG UnitId,
                             BOOLEAN* Answered, ULONG* Count, JackDescriptionRecord** Records);

// One zeroed record that the HAL's default for the direction and index fills.
NTSTATUS Uac1DefaultJackRecord(AudioHalInterface* Hal, ULONG Tag, ULONG Direction, ULONG TerminalTypeIndex,
                               JackDescriptionRecord** Record);

// Sets IsConnected of each record from the device's jack status: connected when the jack's
// channels are reported, else unless its configuration says not connected. The result is the
// status request's, or success once a jack counts as connected by its configuration.
NTSTATUS Uac1ApplyJackState(UsbDeviceInterface* Usb, const UacTerminalRequests& Requests, ULONG UnitId,
                            JackDescriptionRecord* Records, ULONG Jacks);

// Validates a caller's buffer for Jacks records.
BOOLEAN Uac1JackBufferFits(ULONG Size, const JackDescriptionRecord* Records, ULONG Jacks);
