// The class-compliant example devices start on the device model's own audio class controls.
#include <gtest/gtest.h>

#include "devices/DeviceFile.h"
#include "uac1/Uac1HalFixture.h"

namespace {

TEST(ExampleDeviceStart, ClassCompliantUac1HeadsetsProbeOnTheModelsControls) {
  for (const char* name : {"uac1-feedback-headset.json", "uac1-selector-headset.json"}) {
    SCOPED_TRACE(name);
    auto loaded = testbed::LoadDeviceFile(std::string(KORVEL_TESTBED_DEVICES) + "/" + name);
    ASSERT_TRUE(loaded.file) << loaded.error;
    uac1test::TestDeviceOptions options;
    options.Strings = loaded.file->strings;
    uac1test::Uac1HalFixture device(loaded.file->configurationDescriptor, options);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_GE(device.Hal()->GetStreamEngineCount(), 2u);
    EXPECT_FALSE(device.HalUnits().empty());
  }
}

}  // namespace
