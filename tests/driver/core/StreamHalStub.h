// The HAL operations a stream never asks, answered with harmless defaults, for the HAL
// stand-ins of stream tests; they add the unit list and the device object.
#pragma once

#include "interfaces/AudioHalInterface.h"
#include "interfaces/UsbDeviceInterface.h"

namespace coretest {

// Lookup-style calls return STATUS_NOT_IMPLEMENTED or STATUS_UNSUCCESSFUL. Lifecycle calls return
// success, and the counts and switches read 0.
struct StreamHalStub : public AudioHalInterface {
  NTSTATUS GetDeviceInfo(ULONG, HalDeviceInfo*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS GetComponentId(KSCOMPONENTID*) override { return STATUS_NOT_IMPLEMENTED; }
  ULONG GetStreamEngineCount() override { return 0; }
  // There are zero engines, so every index fails.
  NTSTATUS GetStreamEngine(ULONG, StreamEngineBaseInterface**) override { return STATUS_UNSUCCESSFUL; }
  NTSTATUS Init(PRESOURCELIST, PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT) override {
    return STATUS_SUCCESS;
  }
  NTSTATUS Start() override { return STATUS_SUCCESS; }
  NTSTATUS Stop() override { return STATUS_SUCCESS; }
  NTSTATUS RegisterHalCallback(PCALLBACK_FUNCTION, PVOID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
  // Registering a callback is not implemented, but unregistering any handle succeeds.
  NTSTATUS UnregisterHalCallback(PVOID) override { return STATUS_SUCCESS; }
  NTSTATUS WaitDeviceReady() override { return STATUS_SUCCESS; }
  NTSTATUS SetFeatureSwitch(ULONG) override { return STATUS_SUCCESS; }
  ULONG GetFeatureSwitch() override { return 0; }
  NTSTATUS ProbHW() override { return STATUS_SUCCESS; }
  NTSTATUS InitStreamEngines() override { return STATUS_SUCCESS; }
  NTSTATUS InitDefaultJackDescriptions() override { return STATUS_SUCCESS; }
  NTSTATUS GetTerminalDeviceInfo(ULONG, ULONG, HalDeviceInfo*) override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS SetDefaultJackDescription(ULONG, ULONG, const JackDescriptionRecord*) override {
    return STATUS_SUCCESS;
  }
  // Setting a default jack description succeeds, but reading one always fails, so nothing set here
  // can be read back.
  NTSTATUS GetDefaultJackDescription(ULONG, ULONG, JackDescriptionRecord*) override {
    return STATUS_UNSUCCESSFUL;
  }

};

// QueryInterface of a stand-in that is both the HAL and the USB device.
template <typename Hal>
NTSTATUS AnswerHalOrUsb(Hal* hal, REFIID iid, PVOID* out) {
  *out = nullptr;
  IUnknown* answer = nullptr;
  // IID_IUnknown and the HAL iid both map to the AudioHalInterface base, so these two queries give
  // the same pointer. Hal must derive from both interfaces for the casts to compile.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_AudioHalInterface))
    answer = static_cast<AudioHalInterface*>(hal);
  if (IsEqualGUID(iid, IID_UsbDeviceInterface)) answer = static_cast<UsbDeviceInterface*>(hal);
  // For an unknown iid the output stays null.
  if (answer == nullptr) return STATUS_INVALID_PARAMETER;
  // The reference is added on the interface being returned, before it is stored in the output.
  answer->AddRef();
  *out = answer;
  return STATUS_SUCCESS;
}

}  // namespace coretest
