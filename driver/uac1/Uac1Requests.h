// The control requests of the UAC1 units and streams, sent synchronously through
// UsbDeviceInterface. IN requests read into the caller's buffer after zeroing it, and only the
// bytes the device actually transferred count. PASSIVE_LEVEL.
#pragma once

#include "common/PoolTag.h"
#include "interfaces/UsbDeviceInterface.h"
#include "hal/ChipId.h"

enum class Uac1RequestKind : UCHAR { Class, Vendor };

constexpr UCHAR kUac1SetCur = 0x01;
constexpr UCHAR kUac1GetCur = 0x81;
constexpr UCHAR kUac1GetMin = 0x82;
constexpr UCHAR kUac1GetMax = 0x83;
constexpr UCHAR kUac1GetRes = 0x84;
constexpr UCHAR kUac1GetMem = 0x85;

// A request to the Audio Control interface (wIndex as given), device-to-host when In.
// *Length: in, the bytes asked for or sent; out, the bytes transferred (0 on failure).
NTSTATUS UacInterfaceRequest(UsbDeviceInterface* Usb, Uac1RequestKind Kind, BOOLEAN In, UCHAR Request, USHORT Value,
                             USHORT Index, PVOID Buffer, ULONG* Length);
// The UAC1 form: bit 7 of the request code gives the direction.
inline NTSTATUS Uac1InterfaceRequest(UsbDeviceInterface* Usb, Uac1RequestKind Kind, UCHAR Request, USHORT Value,
                                     USHORT Index, PVOID Buffer, ULONG* Length) {
  return UacInterfaceRequest(Usb, Kind, (Request & 0x80) != 0, Request, Value, Index, Buffer, Length);
}

// A class or vendor request (Function) to an interface in the caller's 136-byte URB. An IN
// buffer is zeroed first; *Length: in, the bytes asked for or sent; out, the bytes transferred.
NTSTATUS UsbInterfaceControl(UsbDeviceInterface* Usb, PURB Urb, USHORT Function, BOOLEAN In, UCHAR Request,
                             USHORT Value, USHORT Index, PVOID Buffer, ULONG* Length);

// A vendor read from the chip's "other" recipient (index 0), as the chip HALs' register reads.
NTSTATUS Uac1VendorRead(UsbDeviceInterface* Usb, UCHAR Request, USHORT Value, PVOID Buffer, ULONG* Length);

// wIndex of a unit's requests: (unit id << 8) | Audio Control interface number.
USHORT Uac1UnitIndex(UsbDeviceInterface* Usb, ULONG UnitId);

// SET_CUR of an endpoint's sampling frequency (three bytes, little-endian).
NTSTATUS Uac1SetEndpointSampleRate(UsbDeviceInterface* Usb, UCHAR EndpointAddress, ULONG SampleRate);

// GET_DESCRIPTOR of a string (language 0x0409) into a zeroed 104-byte buffer, validated.
NTSTATUS UsbReadChipIdString(UsbDeviceInterface* Usb, UCHAR Index, ChipIdString* Id);
