// How a device gets its HAL: a create function of this shape. A device starts with the build's
// HAL factory, which the composition root defines (factory/), so the device names no HAL class.
#pragma once

#include <portcls.h>

// Creates a chip HAL aggregated into the adapter object (outer), for the device's IDs.
typedef NTSTATUS (*PFN_CREATE_HAL)(PUNKNOWN* halUnknown, PUNKNOWN outerUnknown, USHORT vendorId, USHORT productId);

// The factory as the adapter object runs it: the decision on the device's own strings and
// registers, then the chosen HAL created aggregated into Outer (the adapter object).
// The chosen class is recorded on the adapter object, also when that class cannot be created.
NTSTATUS UsbHalFactoryCreate(PUNKNOWN* HalUnknown, PUNKNOWN Outer, USHORT VendorId, USHORT ProductId);
