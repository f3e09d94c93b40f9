// Chip vendor registers; paged, PASSIVE_LEVEL.
#include "chips/hal/ChipVendorRegisters.h"

#include "uac1/HalUAC10.h"
#include "common/HalTrace.h"
#include "usb/UsbVendorRequest.h"

namespace {

// UpdateRegisterBit accepts bit numbers 0 to 31, the bits of the four-byte word it assembles.
constexpr UCHAR kRegisterWordBits = 32;

}  // namespace

NTSTATUS ChipVendorRegisters::SendVendorRequest(UCHAR Request, USHORT Value, USHORT Index,
                                                ChipVendorDirection Direction, PVOID Buffer, PULONG Length) {
  PAGED_CODE();
  // An interface is queried for each request and released right after it, so none is held between
  // requests; without one, *Length is zeroed and the request fails.
  UsbDeviceInterface* usb = HalQueryUsb(m_Hal);
  if (usb == nullptr) {
    if (Length != nullptr) {
      *Length = 0;
    }
    return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status =
      UsbVendorOtherRequest(usb, Request, Value, Index, Direction == ChipVendorDirection::Read, Buffer, Length);
  usb->Release();
  return status;
}

NTSTATUS ChipVendorRegisters::Transfer(ChipVendorDirection Direction, PVOID Buffer, PULONG Length, UCHAR Request,
                                       USHORT Value) {
  PAGED_CODE();
  const char* operation = Direction == ChipVendorDirection::Read ? "ReadData" : "WriteData";
  // A null Length is refused before any request reaches the device.
  if (Length == nullptr) {
    HalTraceError("ChipVendorRegisters::%s no length", operation);
    return STATUS_INVALID_PARAMETER;
  }
  // Index is always 0 here, so only Request and Value select the register.
  const NTSTATUS status = SendVendorRequest(Request, Value, 0, Direction, Buffer, Length);
  if (!NT_SUCCESS(status)) {
    *Length = 0;
    HalTraceError("ChipVendorRegisters::%s request %u value 0x%04X: 0x%08X", operation, Request, Value, status);
  }
  return status;
}

NTSTATUS ChipVendorRegisters::ReadData(PVOID Buffer, PULONG Length, UCHAR Request, USHORT Value) {
  return Transfer(ChipVendorDirection::Read, Buffer, Length, Request, Value);
}

NTSTATUS ChipVendorRegisters::WriteData(PVOID Buffer, PULONG Length, UCHAR Request, USHORT Value) {
  return Transfer(ChipVendorDirection::Write, Buffer, Length, Request, Value);
}

NTSTATUS ChipVendorRegisters::UpdateRegisterBit(UCHAR BitValue, UCHAR BitNumber, USHORT Register) {
  PAGED_CODE();
  if (BitNumber >= kRegisterWordBits) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR word[sizeof(ULONG)] = {};
  // Only one byte is requested, and the zeroed word leaves bytes 1 to 3 at zero in the assembled
  // value.
  ULONG length = 1;
  NTSTATUS status = ReadData(word, &length, kChipRegisterReadRequest, Register);
  // Writing what was never read would clear the register's other bits.
  if (NT_SUCCESS(status) && length == 0) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status)) {
    HalTraceError("ChipVendorRegisters::UpdateRegisterBit register 0x%04X not read: 0x%08X", Register, status);
    return status;
  }
  ULONG value = ULONG(word[0]) | ULONG(word[1]) << 8 | ULONG(word[2]) << 16 | ULONG(word[3]) << 24;
  // Only the low bit of BitValue counts: BitNumber 3 with BitValue 1 turns 0x21 into 0x29, and
  // BitValue 0 or 2 turns 0x29 back into 0x21.
  value = (value & ~(1u << BitNumber)) | (ULONG(BitValue & 1) << BitNumber);
  for (ULONG i = 0; i < sizeof(word); ++i) {
    word[i] = UCHAR(value >> (8 * i));
  }
  // The write sends back length bytes, as many as the read reported.
  return WriteData(word, &length, kChipRegisterWriteRequest, Register);
}
