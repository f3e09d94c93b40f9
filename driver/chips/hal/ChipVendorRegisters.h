// The vendor register access of the chips that keep settings in registers read with vendor
// request 2 and written with request 1: whole transfers and single-bit updates. Reaches the
// device through the HAL's UsbDeviceInterface for each request. PASSIVE_LEVEL.
#pragma once

#include <portcls.h>

enum class ChipVendorDirection : UCHAR { Read = 1, Write = 2 };

constexpr UCHAR kChipRegisterReadRequest = 2;
constexpr UCHAR kChipRegisterWriteRequest = 1;

class ChipVendorRegisters {
 public:
  explicit ChipVendorRegisters(IUnknown* Hal) : m_Hal(Hal) {}

  // *Length becomes the bytes moved, 0 on failure or without a buffer.
  NTSTATUS SendVendorRequest(UCHAR Request, USHORT Value, USHORT Index, ChipVendorDirection Direction, PVOID Buffer,
                             PULONG Length);
  NTSTATUS ReadData(PVOID Buffer, PULONG Length, UCHAR Request, USHORT Value);
  NTSTATUS WriteData(PVOID Buffer, PULONG Length, UCHAR Request, USHORT Value);
  // Reads the register's byte, sets bit BitNumber to BitValue and writes it back. A failed
  // or empty read writes nothing and is returned; otherwise the write's status.
  NTSTATUS UpdateRegisterBit(UCHAR BitValue, UCHAR BitNumber, USHORT Register);

 private:
  NTSTATUS Transfer(ChipVendorDirection Direction, PVOID Buffer, PULONG Length, UCHAR Request, USHORT Value);

  IUnknown* m_Hal;  // not referenced: the HAL owns this object
};
