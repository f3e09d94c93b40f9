// A start that fails only after the HAL has started (the enumeration interface could not be
// registered when the device was added): the HAL's threads and the wave subdevices must not
// outlive the failed start.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/portcls.h>
#include <testing/usb_bus.h>

#include <memory>
#include <string>

#include "usb/USBDev.h"
#include "factory/UsbHalFactory.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"
#include "ExampleDeviceFiles.h"

namespace {

TEST(StartFailureAfterHalStart, LeavesNoRunningHalOrWaveSubdeviceBehind) {
  CUSBDev::SetHalCreator(UsbHalFactoryCreate, nullptr);
  auto loaded = testbed::LoadDeviceFile(ExampleDevicePath("uac1-feedback-headset.json"));
  ASSERT_TRUE(loaded.file) << loaded.error;
  auto model = std::make_unique<testbed::UsbDeviceModel>(*loaded.file);
  PDEVICE_OBJECT pdo = platform::usb::PlugIn(*model);
  auto pnp = std::make_unique<testbed::PnpManager>(testbed::BuildDriverEntry());
  ASSERT_EQ(pnp->LoadDriver(), STATUS_SUCCESS);
  platform::FailCall(platform::Fault::DeviceInterface, 1);  // the enumeration interface; adding goes on
  ASSERT_EQ(pnp->AddDevice(pdo), STATUS_SUCCESS);
  platform::ClearFaults();
  EXPECT_EQ(pnp->StartDevice(), STATUS_UNSUCCESSFUL);
  if (pnp->FunctionalDevice() != nullptr) {
    EXPECT_EQ(pnp->RemoveDevice(), STATUS_SUCCESS);
  }
  pnp->UnloadDriver();
  pnp.reset();
  platform::usb::Remove(pdo);
  model.reset();
  EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
}

}  // namespace
