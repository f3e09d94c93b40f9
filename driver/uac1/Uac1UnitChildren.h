// How a UAC1 descriptor unit attaches a topology unit it has just created: initialise it, put
// it into the HAL's unit list and its own connected-unit list, and drop the creation reference.
#pragma once

#include "hal/AudioHal.h"
#include "units/UsbUnit.h"

template <typename Unit, typename InitFunction>
NTSTATUS AttachChildUnit(CUSBUnit* Owner, CAudioHal* Hal, Unit* Child, InitFunction Initialise) {
  if (Child == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Child->AddRef();
  NTSTATUS status = Initialise(Child);
  if (NT_SUCCESS(status)) {
    status = Hal->InsertUnit(Child);
  }
  if (NT_SUCCESS(status)) {
    status = Owner->AddConnectedUnit(Child);
  }
  Child->Release();
  return status;
}
