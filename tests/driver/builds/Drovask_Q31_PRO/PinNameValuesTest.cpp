// The first build names pins only from the device's hardware key: without its values a pin
// has a category and no name.
#include <gtest/gtest.h>

#include "miniport/TopologyHarness.h"

using namespace miniport_test;

TEST(FirstBuildPinNames, PinsWithoutHardwareValuesHaveNoName)
{
    TopologyDevice device;
    device.Input(1, kTerminalStream).Output(2, 1, kTerminalHeadphone).Input(3, kTerminalMicrophone);
    TopologyFilter filter(device);
    ASSERT_EQ(filter.InitStatus(), STATUS_SUCCESS);
    const PCFILTER_DESCRIPTOR* description = filter.Description();
    ASSERT_EQ(description->PinCount, 3u);
    for (ULONG pin = 0; pin < description->PinCount; ++pin) {
        EXPECT_EQ(description->Pins[pin].KsPinDescriptor.Name, nullptr) << pin;
    }
}
