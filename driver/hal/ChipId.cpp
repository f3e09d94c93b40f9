/*
 * Turns a received USB string descriptor into its text and tests whether a chip code is a prefix
 * of that text. The parser refuses a buffer shorter than 2 bytes or larger than kBufferBytes, a
 * length byte under 2 or beyond what arrived, and any descriptor type other than a string.
 */
#include "hal/ChipId.h"

namespace {

constexpr UCHAR kStringDescriptorType = 3;

}  // namespace

NTSTATUS ChipIdStringFromDescriptor(const UCHAR* Buffer, ULONG Received, ChipIdString* Id) {
  RtlZeroMemory(Id, sizeof(*Id));
  if (Buffer == nullptr || Received < 2 || Received > ChipIdString::kBufferBytes) {
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG length = Buffer[0];
  if (length < 2 || Buffer[1] != kStringDescriptorType || length > Received) {
    return STATUS_UNSUCCESSFUL;
  }
  // An odd bLength drops its last byte: bLength 7 gives (7 - 2) / 2 = 2 units, each built
  // little-endian from a byte pair.
  Id->Count = (length - 2) / 2;
  for (ULONG i = 0; i < Id->Count; ++i) {
    Id->Units[i] = WCHAR(Buffer[2 + 2 * i] | (Buffer[3 + 2 * i] << 8));
  }
  return STATUS_SUCCESS;
}

BOOLEAN ChipIdMatches(const ChipIdCode& Code, const ChipIdString& Id) {
  if (Id.Count < Code.Count) {
    return FALSE;
  }
  for (ULONG i = 0; i < Code.Count; ++i) {
    if (Id.Units[i] != Code.Units[i]) {
      return FALSE;
    }
  }
  return TRUE;
}
