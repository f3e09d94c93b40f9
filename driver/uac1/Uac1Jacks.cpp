// UAC1 jack requests; paged, PASSIVE_LEVEL.
#include "uac1/Uac1Jacks.h"

#include "common/PoolHelpers.h"
#include "uac1/Uac1Requests.h"
#include "uac1/Uac1Terminal_tables.h"

namespace {

// These are the wValue of the two jack requests, and both are sent with Requests.Current.
constexpr USHORT kValueJackDescriptions = 0x02FF;
constexpr USHORT kValueJackStatus = 0x0200;
// The status answer is a leading byte followed by a little-endian 32-bit channel mask at offset 1,
// which ReadU32 reads.
constexpr ULONG kJackStatusBytes = 6;

// Little-endian: the bytes 01 02 00 00 give 0x0201.
ULONG ReadU32(const UCHAR* p) { return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24); }

}  // namespace

// UAC1 headsets use the vendor request codes, and their allocations carry pool tag kTagUa10.
const UacTerminalRequests kUac1TerminalRequests = Uac1VendorTerminalRequests(kTagUa10);

NTSTATUS Uac1ReadJackRecords(UsbDeviceInterface* Usb, const UacTerminalRequests& Requests, ULONG UnitId,
                             BOOLEAN* Answered, ULONG* Count, JackDescriptionRecord** Records) {
  PAGED_CODE();
  *Answered = FALSE;
  *Count = 0;
  *Records = nullptr;
  const USHORT index = Uac1UnitIndex(Usb, UnitId);
  // The first request asks only for the count byte and one entry, which is enough to learn
  // head[0], the number of jacks.
  UCHAR head[1 + kUac1JackEntryBytes];
  ULONG length = sizeof(head);
  NTSTATUS status =
      UacInterfaceRequest(Usb, Requests.Kind, TRUE, Requests.Current, kValueJackDescriptions, index, head, &length);
  // An empty answer counts as a failure even when the transfer succeeded, and *Answered then stays
  // FALSE.
  if (!NT_SUCCESS(status) || length < 1) {
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  *Answered = TRUE;
  const ULONG jacks = head[0];
  if (jacks == 0) {
    return STATUS_SUCCESS;
  }
  // The size is 1 plus the entry size times the jack count. head[0] is at most 255, so this cannot
  // overflow.
  const ULONG bytes = 1 + kUac1JackEntryBytes * jacks;
  UCHAR* answer = static_cast<UCHAR*>(AllocateZeroedPool(bytes, NonPagedPoolNx, Requests.Tag));
  auto* records = static_cast<JackDescriptionRecord*>(
      AllocateZeroedPool(SIZE_T(jacks) * sizeof(JackDescriptionRecord), NonPagedPoolNx, Requests.Tag));
  // If either allocation fails, both are released and no records are returned.
  if (answer == nullptr || records == nullptr) {
    FreeTaggedPool(answer);
    FreeTaggedPool(records);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  length = bytes;
  status =
      UacInterfaceRequest(Usb, Requests.Kind, TRUE, Requests.Current, kValueJackDescriptions, index, answer, &length);
  // Only entries that arrived whole are parsed. Example: three jacks and an answer of one byte,
  // two whole entries and part of a third give whole = 2, so the third record stays zeroed.
  const ULONG whole = length >= 1 ? (length - 1) / kUac1JackEntryBytes : 0;
  for (ULONG j = 0; j < jacks && j < whole; ++j) {
    Uac1JackRecordFromEntry(answer + 1 + kUac1JackEntryBytes * j, &records[j]);
  }
  FreeTaggedPool(answer);
  *Count = jacks;
  *Records = records;
  // The records and Count are handed over even when the second request failed. Its status is
  // returned, and the caller still owns and frees the records.
  return status;
}

NTSTATUS Uac1DefaultJackRecord(AudioHalInterface* Hal, ULONG Tag, ULONG Direction, ULONG TerminalTypeIndex,
                               JackDescriptionRecord** Record) {
  *Record = static_cast<JackDescriptionRecord*>(AllocateZeroedPool(sizeof(JackDescriptionRecord), NonPagedPoolNx, Tag));
  if (*Record == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The record is already zeroed, so any field the HAL leaves unset stays 0.
  Hal->GetDefaultJackDescription(Direction, TerminalTypeIndex, *Record);
  return STATUS_SUCCESS;
}

NTSTATUS Uac1ApplyJackState(UsbDeviceInterface* Usb, const UacTerminalRequests& Requests, ULONG UnitId,
                            JackDescriptionRecord* Records, ULONG Jacks) {
  PAGED_CODE();
  UCHAR state[kJackStatusBytes];
  ULONG length = sizeof(state);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Without a USB interface, or when the request fails, the state is zeroed. The mask is then 0,
  // and each jack is judged by its configuration alone.
  if (Usb != nullptr) {
    status = UacInterfaceRequest(Usb, Requests.Kind, TRUE, Requests.Current, kValueJackStatus,
                                 Uac1UnitIndex(Usb, UnitId), state, &length);
  }
  if (!NT_SUCCESS(status)) {
    RtlZeroMemory(state, sizeof(state));
  }
  const ULONG mask = ReadU32(state + 1);
  // Example: with mask 0x3, a jack mapping 0x2 is connected. A jack mapping 0x4 with NotConnected
  // set is disconnected, and one without that flag counts as connected and turns the result into
  // success.
  for (ULONG j = 0; j < Jacks; ++j) {
    if ((Records[j].ChannelMapping & mask) != 0) {
      Records[j].IsConnected = 1;
    } else if (Records[j].NotConnected != 0) {
      Records[j].IsConnected = 0;
    } else {
      Records[j].IsConnected = 1;
      status = STATUS_SUCCESS;
    }
  }
  return status;
}

BOOLEAN Uac1JackBufferFits(ULONG Size, const JackDescriptionRecord* Records, ULONG Jacks) {
  // The product is taken in 64 bits so that a large Jacks cannot wrap it. A null buffer, a size of
  // zero or zero jacks never fits.
  return Records != nullptr && Size != 0 && Jacks != 0 &&
         ULONGLONG(Size) >= ULONGLONG(sizeof(JackDescriptionRecord)) * Jacks;
}
