// A 094V1 HAL of the family's table on the chip tests' headset, with the accessors both builds'
// 094V1 tests read it through.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ChipHalAccess.h"
#include "ChipHeadsetConfiguration.h"
#include "chips/094v1/Hal094V1.h"
#include "chips/094v1/USB094V1Units.h"
#include "interfaces/UnitInterfaces.h"
#include "uac1/Uac1HalFixture.h"

namespace chiptest {

inline std::vector<uint8_t> Chip094V1Configuration(uint16_t outputType) {
    return chiptest::HeadsetConfiguration({.OutputType = outputType, .Render44100 = true});
}

class Chip094V1Fixture : public ::testing::Test {
protected:
    void Plug(UsbHalKind hal, uint16_t outputType) {
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-094v1-headset.json");
        file.configurationDescriptor = Chip094V1Configuration(outputType);
        uac1test::TestDeviceOptions options;
        options.Hal = hal;
        device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    }
    NTSTATUS Start(UsbHalKind hal, uint16_t outputType) {
        Plug(hal, outputType);
        return device->Start();
    }
    CUSBUnit* UsbUnit(ULONG id) { return chiptest::UsbUnit(*device, id); }
    TerminalInterface* Terminal(ULONG id) { return chiptest::Terminal(*device, id); }
    // The HAL's chip effect unit, or null without one.
    CChipEffectUnit* EffectUnit() { return chiptest::FindUnit<CChipEffectUnit>(*device); }
    StreamEngineBaseInterface* Engine(ULONG index) { return chiptest::Engine(*device, index); }
    ULONG RenderChannelCount() { return static_cast<CHal094V1*>(device->HalObject())->GetRenderChannelCount(); }

    std::unique_ptr<uac1test::Uac1HalFixture> device;
};

}  // namespace chiptest
