// The chips' vendor register access against the device model's register file: the bytes a
// read-modify-write sends, what a refused read or write leaves, and the 4M62 probe's two
// register updates on the device its table names.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <string>
#include <vector>

#include "chips/hal/ChipVendorRegisters.h"
#include "devices/DeviceFile.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using testbed::RegisterWrite;
using testbed::RequestScript;
using testbed::SetupPacket;

testbed::DeviceFile ChipHeadset() { return uac1test::ExampleDeviceFile("chip-4m62-headset.json"); }

std::function<bool(const SetupPacket&)> RegisterRequest(uint8_t request, uint16_t reg) {
    return [=](const SetupPacket& s) { return s.Type() == 2 && s.request == request && s.value == reg; };
}

// The register access of a HAL on the 4M62 example headset, before any HAL probe runs.
class ChipRegisters : public ::testing::Test {
protected:
    uac1test::Uac1HalFixture device{ChipHeadset(), {}};
    ChipVendorRegisters registers{static_cast<UsbDeviceInterface*>(&device)};
    testbed::ChipVendorModel& Chip() { return device.Device().Chip(); }
    void Refuse(uint8_t request, uint16_t reg, RequestScript::Action action = RequestScript::Action::Stall) {
        device.Device().Script({.match = RegisterRequest(request, reg), .action = action});
    }
};

TEST_F(ChipRegisters, UpdateRegisterBitWritesTheReadByteWithOnlyThatBitChanged) {
    struct Case {
        uint8_t before;
        UCHAR bit;
        UCHAR value;
        uint8_t written;
    };
    const Case cases[] = {{0x01, 7, 1, 0x81}, {0xFF, 7, 0, 0x7F}, {0x80, 7, 1, 0x80}, {0x5A, 0, 1, 0x5B}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " bit " + std::to_string(c.bit));
        Chip().SetRegister(0x30, c.before);
        const size_t writesBefore = Chip().RegisterWrites().size();
        EXPECT_EQ(registers.UpdateRegisterBit(c.value, c.bit, 0x30), STATUS_SUCCESS);
        const std::vector<RegisterWrite> writes = Chip().RegisterWrites();
        ASSERT_EQ(writes.size(), writesBefore + 1);
        EXPECT_EQ(writes.back(), (RegisterWrite{0x30, {c.written}}));
    }
}

// A write after a refused read would clear the register's other bits.
TEST_F(ChipRegisters, RefusedOrEmptyReadWritesNothingAndReportsTheRead) {
    Chip().SetRegister(0xC4, 0x3C);
    Refuse(kChipRegisterReadRequest, 0xC4);
    EXPECT_FALSE(NT_SUCCESS(registers.UpdateRegisterBit(1, 7, 0xC4)));
    device.Device().ClearScripts();
    device.Device().Script({.match = RegisterRequest(kChipRegisterReadRequest, 0xC4),
                            .action = RequestScript::Action::Answer,
                            .data = {}});
    EXPECT_EQ(registers.UpdateRegisterBit(1, 7, 0xC4), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Chip().RegisterWrites().empty());
    EXPECT_EQ(Chip().Register(0xC4), 0x3C);
}

TEST_F(ChipRegisters, RefusedWriteIsReturned) {
    Refuse(kChipRegisterWriteRequest, 0xC0, RequestScript::Action::Fail);
    EXPECT_FALSE(NT_SUCCESS(registers.UpdateRegisterBit(0, 7, 0xC0)));
    EXPECT_EQ(Chip().Register(0xC0), 0xFF);
}

TEST_F(ChipRegisters, TransfersReportTheBytesMovedAndZeroOnFailure) {
    Chip().SetRegister(0x40, 0x11);
    Chip().SetRegister(0x41, 0x22);
    UCHAR buffer[4] = {};
    ULONG length = 2;
    EXPECT_EQ(registers.ReadData(buffer, &length, kChipRegisterReadRequest, 0x40), STATUS_SUCCESS);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[1], 0x22);
    Refuse(kChipRegisterReadRequest, 0x40);
    length = 2;
    EXPECT_FALSE(NT_SUCCESS(registers.ReadData(buffer, &length, kChipRegisterReadRequest, 0x40)));
    EXPECT_EQ(length, 0u);
    const size_t requests = device.Device().Log().size();
    EXPECT_EQ(registers.ReadData(buffer, nullptr, kChipRegisterReadRequest, 0x40), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registers.WriteData(buffer, nullptr, kChipRegisterWriteRequest, 0x40), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(registers.UpdateRegisterBit(1, 32, 0x40), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device.Device().Log().size(), requests) << "nothing is sent";
}

// The probe's table row for 0D8C:032A sets bit 7 of 0xC4 and clears bit 7 of 0xC0 before it
// parses; a refused read of the first leaves it alone and the second still goes out.
TEST(ChipHal4M62Probe, UpdatesItsTwoRegistersAndGoesOnPastARefusedRead) {
    for (const bool refuseFirst : {false, true}) {
        SCOPED_TRACE(refuseFirst ? "read of 0xC4 refused" : "both read");
        uac1test::TestDeviceOptions options;
        options.Hal = UsbHalKind::Hal4M62;
        uac1test::Uac1HalFixture device(ChipHeadset(), options);
        if (refuseFirst) {
            device.Device().Script({.match = RegisterRequest(kChipRegisterReadRequest, 0xC4),
                                    .action = RequestScript::Action::Stall});
        }
        EXPECT_EQ(device.Start(), STATUS_SUCCESS);
        const std::vector<RegisterWrite> expected =
            refuseFirst ? std::vector<RegisterWrite>{{0xC0, {0x7F}}}
                        : std::vector<RegisterWrite>{{0xC4, {0x81}}, {0xC0, {0x7F}}};
        EXPECT_EQ(device.Device().Chip().RegisterWrites(), expected);
        EXPECT_EQ(device.Device().Chip().Register(0xC4), refuseFirst ? 0x01 : 0x81);
    }
}

}  // namespace
