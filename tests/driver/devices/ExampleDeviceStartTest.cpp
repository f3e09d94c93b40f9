// The class-compliant example devices start on the device model's own audio class controls:
// through the HAL alone, and through Plug and Play with the driver as shipped.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <span>

#include "adapter/Adapter.h"
#include "usb/USBDev.h"
#include "factory/UsbHalFactory.h"
#include "devices/DeviceFile.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"
#include "uac1/Uac1HalFixture.h"

namespace {

// These two UAC1 files start both on the HAL fixture below and through Plug and Play, where each
// must get CHalUAC10 from the factory.
constexpr const char* kClassCompliantUac1[] = {"uac1-feedback-headset.json", "uac1-selector-headset.json"};
// These files are started only through Plug and Play, where the factory must choose CHalUAC20 for
// each one.
constexpr const char* kClassCompliantUac2[] = {"uac2-generic-headset.json", "uac2-clock-selector-headset.json",
                                               "uac2-continuous-clock-headset.json", "uac2-output-only-speaker.json",
                                               "uac2-input-only-microphone.json"};

testbed::DeviceFile Example(const char* name) { return uac1test::ExampleDeviceFile(name); }

TEST(ExampleDeviceStart, ClassCompliantUac1HeadsetsProbeOnTheModelsControls) {
  for (const char* name : kClassCompliantUac1) {
    SCOPED_TRACE(name);
    const testbed::DeviceFile file = Example(name);
    uac1test::TestDeviceOptions options;
    options.Strings = file.strings;
    uac1test::Uac1HalFixture device(file.configurationDescriptor, options);
    // ASSERT returns from the whole test body, so a failed start leaves the files after it in the
    // loop unchecked.
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Starting on the model must yield at least two stream engines and a non-empty set of HAL
    // units, both built from the file's descriptors.
    EXPECT_GE(device.Hal()->GetStreamEngineCount(), 2u);
    EXPECT_FALSE(device.HalUnits().empty());
  }
}

// Plugs in each example, starts the shipped driver on it with the factory's HAL and removes it.
void StartThroughPlugAndPlay(std::span<const char* const> names, const char* hal) {
  // The factory's creator is installed before any device is plugged in, so the shipped driver
  // picks its HAL through UsbHalFactoryCreate.
  CUSBDev::SetHalCreator(UsbHalFactoryCreate, nullptr);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    testbed::UsbDeviceModel model(Example(name));
    // PlugIn hands back the physical device object the Plug and Play manager adds the driver on; a
    // null result abandons the remaining files.
    PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
    ASSERT_NE(pdo, nullptr);
    {
      testbed::PnpManager pnp(testbed::BuildDriverEntry());
      ASSERT_EQ(pnp.LoadDriver(), STATUS_SUCCESS);
      ASSERT_EQ(pnp.AddDevice(pdo), STATUS_SUCCESS);
      EXPECT_EQ(pnp.StartDevice(), STATUS_SUCCESS);
      EXPECT_STREQ(AdapterHalClassName(GetAdapterExtension(pnp.FunctionalDevice())->Hal), hal);
      // USB request type 1 is a class request, so at least one class-specific control request must
      // reach the model during start.
      EXPECT_GT(model.CountRequests([](const testbed::SetupPacket& s) { return s.Type() == 1; }), 0u);
      EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS);
      pnp.UnloadDriver();
    }
    platform::usb::Remove(pdo);
    // CheckBalances must give an empty list once the device is removed, and it is checked for each
    // file on its own.
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
  }
  // Cleared so that later tests start with no creator installed.
  CUSBDev::SetHalCreator(nullptr, nullptr);
}

TEST(ExampleDeviceStart, ClassCompliantUac1HeadsetsStartThroughPlugAndPlayAndGoAwayWhole) {
  StartThroughPlugAndPlay(kClassCompliantUac1, "CHalUAC10");
}

TEST(ExampleDeviceStart, ClassCompliantUac2DevicesStartOnTheGenericUac2HalAndGoAwayWhole) {
  StartThroughPlugAndPlay(kClassCompliantUac2, "CHalUAC20");
}

}  // namespace
