// A UAC1 output terminal whose device offers headphones and speaker: its nodes, type switching
// and the jacks, against a device that answers the vendor terminal requests.
#include <gtest/gtest.h>

#include "Uac1HalFixture.h"

namespace {

using namespace uac1test;

// Requests are matched to this terminal by the high byte of wIndex.
constexpr uint8_t kTerminal = 3;

// The headset's vendor side of its switchable output terminal.
struct TerminalVendorModel {
    // The terminal type in use, stored as the device would hold it; the tests map index 2 to
    // 0x0302 and index 1 to 0x0301.
    uint16_t Current = 0x0302;
    bool RefuseSelect = false;
    std::vector<uint16_t> Selected;

    // Answers only requests of type 2 addressed to terminal 3; anything else gets nullopt, so the
    // device model's own handlers serve it.
    std::optional<testbed::ControlResult> operator()(const testbed::SetupPacket& setup, std::span<uint8_t> data) {
        if (setup.Type() != 2 || (setup.index >> 8) != kTerminal) {
            return std::nullopt;
        }
        std::vector<uint8_t> answer;
        // The select: the two data bytes form the new type little-endian, so {0x01, 0x03} makes
        // 0x0301, and each accepted select is logged in Selected.
        if (setup.requestType == 0x41 && setup.request == 0x01 && setup.value == 0x0800) {
            if (RefuseSelect) {
                // A stall returns before Current and Selected are touched, so a refused select
                // leaves the device on its old type.
                return testbed::ControlResult{testbed::ControlStatus::Stall, 0, 0};
            }
            Current = uint16_t(data[0] | data[1] << 8);
            Selected.push_back(Current);
            return testbed::ControlResult{testbed::ControlStatus::Ok, 2, 0};
        }
        if (setup.requestType == 0xC1 && setup.request == 0x86 && setup.value == 0x0800) {
            answer = {2, 0, 0x02, 0x03, 0, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 0};
        } else if (setup.requestType == 0xC1 && setup.request == 0x81 && setup.value == 0x0800) {
            answer = {uint8_t(Current), uint8_t(Current >> 8)};
        } else if (setup.requestType == 0xC1 && setup.request == 0x81 && setup.value == 0x02FF) {
            // one jack: channels 1 and 2, red, present, connection type 1, location 1
            answer = {1, 0x03, 0, 0, 0, 0x00, 0x51, 0x01, 0x01};
        } else if (setup.requestType == 0xC1 && setup.request == 0x81 && setup.value == 0x0200) {
            answer = {0, 0x03, 0, 0, 0, 0};
        } else {
            return std::nullopt;
        }
        // Copies no more than the answer holds, the buffer holds and wLength asks for, and reports
        // that count; a 14-byte answer read with wLength 2 returns 2 bytes.
        const size_t n = std::min({answer.size(), data.size(), size_t(setup.length)});
        std::copy_n(answer.begin(), n, data.begin());
        return testbed::ControlResult{testbed::ControlStatus::Ok, uint32_t(n), 0};
    }
};

class Uac1OutputTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered before Start, because the HAL's probe inside Start already sends the vendor
        // requests.
        device.Device().AddRequestHandler(
            [this](const testbed::SetupPacket& setup, std::span<uint8_t> data) { return vendor(setup, data); });
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        CUSBUnit* unit = nullptr;
        ASSERT_EQ(device.HalObject()->GetUsbUnitById(kTerminal, &unit), STATUS_SUCCESS);
        PVOID terminal = nullptr;
        // The reference taken here is the one TearDown releases.
        ASSERT_EQ(unit->QueryInterface(IID_TerminalInterface, &terminal), STATUS_SUCCESS);
        this->terminal = static_cast<TerminalInterface*>(terminal);
    }
    void TearDown() override {
        if (terminal != nullptr) {
            terminal->Release();
        }
    }
    ULONG CurrentIndex() {
        // 99 stays when the getter writes nothing, since its status is ignored here.
        ULONG index = 99;
        terminal->GetTerminalTypeCurrentValue(&index);
        return index;
    }

    // Declared ahead of device so it is built before the handler that calls it can run and
    // outlives the fixture that holds that handler.
    TerminalVendorModel vendor;
    Uac1HalFixture device{HeadsetConfiguration()};
    TerminalInterface* terminal = nullptr;
};

TEST_F(Uac1OutputTerminal, OffersOneNodePerTypeAndAPinTypeUnit) {
    ULONG count = 0;
    ASSERT_EQ(terminal->GetTerminalTypeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 2u);
    ULONG indexes[2] = {};
    ASSERT_EQ(terminal->GetTerminalTypeValueArray(indexes), STATUS_SUCCESS);
    EXPECT_EQ(indexes[0], 2u);
    EXPECT_EQ(indexes[1], 1u);
    EXPECT_EQ(CurrentIndex(), 2u);
    ULONG outputs = 0;
    ULONG pinTypes = 0;
    // Unit type 1 is counted as an output and 13 as a pin type unit.
    for (const auto& [id, type] : device.HalUnits()) {
        outputs += type == 1;
        pinTypes += type == 13;
    }
    EXPECT_EQ(outputs, 3u);  // two for this terminal, one for the capture stream's
    EXPECT_EQ(pinTypes, 1u);
    // the device is left on the type in use after its jacks were read per type
    EXPECT_EQ(vendor.Current, 0x0302);
}

TEST_F(Uac1OutputTerminal, SwitchingSelectsTheTypeOnTheDevice) {
    ASSERT_EQ(terminal->SetTerminalTypeValue(1), STATUS_SUCCESS);
    EXPECT_EQ(vendor.Current, 0x0301);
    EXPECT_EQ(CurrentIndex(), 1u);
    vendor.Selected.clear();
    // Selecting the type already in use sends no select to the device.
    EXPECT_EQ(terminal->SetTerminalTypeValue(1), STATUS_SUCCESS);
    EXPECT_TRUE(vendor.Selected.empty());
    // 14 is not among the offered values, so the set fails.
    EXPECT_EQ(terminal->SetTerminalTypeValue(14), STATUS_UNSUCCESSFUL);
}

TEST_F(Uac1OutputTerminal, ARefusedSelectionChangesNothing) {
    vendor.RefuseSelect = true;
    // The stalled select must leave the HAL's index at 2 as well as the device's type.
    EXPECT_FALSE(NT_SUCCESS(terminal->SetTerminalTypeValue(1)));
    EXPECT_EQ(CurrentIndex(), 2u);
    EXPECT_EQ(vendor.Current, 0x0302);
}

TEST_F(Uac1OutputTerminal, JacksAreWholeRecordsWithTheLiveState) {
    ULONG jacks = 0;
    ASSERT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    ASSERT_EQ(jacks, 1u);
    JackDescriptionRecord record = {};
    // A buffer one byte short of a whole record is refused, as is a third argument of 2 while 0
    // and 1 are accepted.
    EXPECT_EQ(terminal->GetJackDescription(sizeof(record) - 1, &record, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(terminal->GetJackDescription(sizeof(record), &record, 2), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(terminal->GetJackDescription(sizeof(record), &record, 0), STATUS_SUCCESS);
    EXPECT_EQ(record.ChannelMapping, 3u);
    // The red colour of the jack record comes back as 0xFF0000.
    EXPECT_EQ(record.Color, 0xFF0000u);
    EXPECT_EQ(record.ConnectionType, 1u);
    EXPECT_EQ(record.IsConnected, 1u);
    // the other type's jacks read as the stored connection state, absent here: disconnected
    ASSERT_EQ(terminal->GetJackDescription(sizeof(record), &record, 1), STATUS_SUCCESS);
    EXPECT_EQ(record.IsConnected, 0u);
}

}  // namespace
