// This build's HAL factory on a virtual headset, through Plug and Play: what it reads from the
// device over the bus and the class it names, also when the device answers short or not at all.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <string>
#include <vector>

#include "adapter/Adapter.h"
#include "usb/USBDev.h"
#include "factory/UsbHalFactory.h"
#include "devices/UsbDeviceModel.h"
#include "host/BuildEntry.h"
#include "pnp/PnpManager.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using testbed::RequestScript;
using testbed::SetupPacket;
using testbed::UsbDeviceModel;

const char* g_chosen = nullptr;

NTSTATUS CreateNotingTheClass(PUNKNOWN* hal, PUNKNOWN adapter, USHORT vendorId, USHORT productId) {
    const NTSTATUS status = UsbHalFactoryCreate(hal, adapter, vendorId, productId);
    g_chosen = AdapterHalClassName(adapter);
    return status;
}

constexpr uint8_t kVendorOtherIn = 0xC3;

bool IsStringRead(const SetupPacket& s, uint8_t index) {
    return s.requestType == 0x80 && s.request == 6 && s.value == (0x0300 | index);
}
bool IsChipRead(const SetupPacket& s) { return s.requestType == kVendorOtherIn && s.request == 0; }

struct FactoryRun {
    NTSTATUS start;
    std::string hal;  // empty: none chosen
    std::vector<SetupPacket> factoryRequests;  // the string and chip reads, in order
};

// Plugs the headset in, starts it with the factory as shipped and removes it again.
FactoryRun StartAndRemove(UsbDeviceModel& model) {
    g_chosen = nullptr;
    CUSBDev::SetHalCreator(CreateNotingTheClass, nullptr);
    FactoryRun run{};
    PDEVICE_OBJECT pdo = platform::usb::PlugIn(model);
    EXPECT_NE(pdo, nullptr);
    {
        testbed::PnpManager pnp(testbed::BuildDriverEntry());
        EXPECT_EQ(pnp.LoadDriver(), STATUS_SUCCESS);
        EXPECT_EQ(pnp.AddDevice(pdo), STATUS_SUCCESS);
        run.start = pnp.StartDevice();
        run.hal = g_chosen != nullptr ? g_chosen : "";
        pnp.RemoveDevice();
        pnp.UnloadDriver();
    }
    platform::usb::Remove(pdo);
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    CUSBDev::SetHalCreator(nullptr, nullptr);
    for (const auto& entry : model.Log()) {
        const SetupPacket& s = entry.setup;
        if ((IsStringRead(s, 80) || IsStringRead(s, 50) || IsChipRead(s))) run.factoryRequests.push_back(s);
    }
    return run;
}

testbed::DeviceFile Headset(std::map<uint8_t, std::u16string> strings) {
    testbed::DeviceFile file = uac1test::ExampleDeviceFile("uac1-feedback-headset.json");
    file.strings.erase(80);
    file.strings.erase(50);
    for (auto& [index, text] : strings) file.strings[index] = text;
    return file;
}

void AnswerChipRead(UsbDeviceModel& model, std::vector<uint8_t> bytes) {
    model.Script({.match = IsChipRead, .action = RequestScript::Action::Answer, .data = std::move(bytes)});
}

std::vector<uint8_t> StringDescriptor(const std::u16string& text) {
    std::vector<uint8_t> bytes{uint8_t(2 + 2 * text.size()), 3};
    for (char16_t unit : text) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    }
    return bytes;
}

// A string 80 cut short in transfer is no string, so string 50 names the chip; the row with two
// variants then reads register 0x1A with vendor request 0 to the "other" recipient.
TEST(SecondBuildHalFactoryDevice, AShortStringAnswerFallsBackToString50) {
    UsbDeviceModel model(Headset({{50, u"AbS526"}}));
    std::vector<uint8_t> cut = StringDescriptor(u"AbR412");
    cut.resize(8);  // bLength still says 14
    model.Script({.match = [](const SetupPacket& s) { return IsStringRead(s, 80); },
                  .action = RequestScript::Action::Answer,
                  .data = cut});
    AnswerChipRead(model, {0x00});
    const FactoryRun run = StartAndRemove(model);
    EXPECT_EQ(run.hal, "CHal5H84");
    ASSERT_GE(run.factoryRequests.size(), 3u);
    EXPECT_TRUE(IsStringRead(run.factoryRequests[0], 80));
    EXPECT_TRUE(IsStringRead(run.factoryRequests[1], 50));
    EXPECT_TRUE(IsChipRead(run.factoryRequests[2]));
    EXPECT_EQ(run.factoryRequests[2].value, 0x1A);
    EXPECT_EQ(run.factoryRequests[2].index, 0);
    EXPECT_EQ(run.factoryRequests[2].length, 1);
}

// The two-variant row whose register read stalls, or answers no byte, chooses no HAL.
TEST(SecondBuildHalFactoryDevice, AnUnreadableVariantFailsTheStart) {
    for (const bool stalls : {true, false}) {
        SCOPED_TRACE(stalls ? "stall" : "empty answer");
        UsbDeviceModel model(Headset({{80, u"AbS526 headset"}}));
        if (!stalls) AnswerChipRead(model, {});
        const FactoryRun run = StartAndRemove(model);
        EXPECT_EQ(run.start, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(run.hal, "");
    }
}

// A string-less headset the device table does not list fails; a listed one gets its class.
TEST(SecondBuildHalFactoryDevice, WithoutStringsTheDeviceTableDecides) {
    {
        UsbDeviceModel model(Headset({}));
        const FactoryRun run = StartAndRemove(model);
        EXPECT_EQ(run.start, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(run.hal, "");
        ASSERT_EQ(run.factoryRequests.size(), 3u);
        EXPECT_TRUE(IsChipRead(run.factoryRequests[2]));
    }
    testbed::DeviceFile file = Headset({});
    file.deviceDescriptor[8] = 0x4A;  // 4C4A:4255
    file.deviceDescriptor[9] = 0x4C;
    file.deviceDescriptor[10] = 0x55;
    file.deviceDescriptor[11] = 0x42;
    UsbDeviceModel model(file);
    const FactoryRun run = StartAndRemove(model);
    EXPECT_EQ(run.start, STATUS_SUCCESS);
    EXPECT_EQ(run.hal, "CHal094V1A");
}

// No Audio Control interface: nothing to drive, no class chosen, no string asked for.
TEST(SecondBuildHalFactoryDevice, NoAudioControlInterfaceFailsTheStart) {
    testbed::DeviceFile file = Headset({{80, u"AbR472"}});
    std::vector<uint8_t>& c = file.configurationDescriptor;
    for (size_t at = 0; at + 7 < c.size() && c[at] >= 2; at += c[at]) {
        if (c[at + 1] == 4 && c[at + 5] == 1 && c[at + 6] == 1) c[at + 6] = 0xFF;  // no longer control
    }
    UsbDeviceModel model(file);
    const FactoryRun run = StartAndRemove(model);
    EXPECT_EQ(run.start, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(run.hal, "");
    EXPECT_TRUE(run.factoryRequests.empty());
}

}  // namespace
