// A synchronous vendor request to the "other" recipient (the chips' register space), shared by
// the adapter object and the chip HALs that reach their registers this way. PASSIVE_LEVEL.
#pragma once

#include "interfaces/UsbDeviceInterface.h"

// Reads (Read TRUE) or writes up to *Length bytes of Buffer. *Length becomes the bytes the
// transfer moved, 0 on failure or without a buffer. STATUS_INSUFFICIENT_RESOURCES without an URB.
NTSTATUS UsbVendorOtherRequest(UsbDeviceInterface* Usb, UCHAR Request, USHORT Value, USHORT Index, BOOLEAN Read,
                               PVOID Buffer, PULONG Length);
