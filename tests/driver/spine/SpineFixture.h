// A started driver build on a virtual headset: the device file, the bus, the PnP manager and the
// test HAL, with teardown that removes, unloads and unplugs whatever is still there.
#pragma once

#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <memory>
#include <string>

#include "adapter/Adapter.h"
#include "SpineFakes.h"
#include "usb/USBDev.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"

namespace spine_test {

testbed::DeviceFile ExampleHeadset(const char* file = "uac1-headset.json");

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the headset before anything is plugged in.
  void UseDevice(testbed::DeviceFile file);
  void Plug();
  NTSTATUS LoadAndAdd();
  NTSTATUS Start();  // loads, adds and starts
  NTSTATUS Remove();
  CUSBDev* Adapter();  // the started adapter object
  AdapterExtension* Extension() { return GetAdapterExtension(pnp->FunctionalDevice()); }

  std::unique_ptr<testbed::UsbDeviceModel> model;
  PDEVICE_OBJECT pdo = nullptr;
  std::unique_ptr<testbed::PnpManager> pnp;

 private:
  testbed::DeviceFile file_;
  MiniportCreateFunctions previousMiniports_{};
};

// Writes a DWORD into the device's hardware key, as the device's installation would.
void SeedHardwareDword(PDEVICE_OBJECT pdo, const char16_t* name, ULONG value);

NTSTATUS FakeWaveRTCreate(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_TYPE, ULONG);

}  // namespace spine_test
