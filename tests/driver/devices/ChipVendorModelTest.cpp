// The device model's chip side: the register file and its write log, the vendor feature
// controls a feature unit announces in its memory block, as the UAC1 feature unit reads them,
// and the switchable terminals' vendor requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using testbed::ControlStatus;
using testbed::SetupPacket;

testbed::DeviceFile ChipHeadset() { return uac1test::ExampleDeviceFile("chip-4m62-headset.json"); }

testbed::ControlResult Send(testbed::UsbDeviceModel& model, SetupPacket setup, std::vector<uint8_t>& data) {
  data.resize(setup.length);
  return model.Request(setup, data);
}

TEST(ChipVendorModel, RegisterFileReadsWritesAndLogsTheWrites) {
  testbed::UsbDeviceModel model(ChipHeadset());
  std::vector<uint8_t> data;
  // Consecutive registers from wValue; unlisted ones read 0.
  auto result = Send(model, {0xC3, 2, 0xC3, 0, 3}, data);
  EXPECT_EQ(result.status, ControlStatus::Ok);
  EXPECT_EQ(result.transferred, 3u);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x01, 0x00}));
  data = {0xAB, 0xCD};
  EXPECT_EQ(model.Request({0x43, 1, 0xC0, 0, 2}, data).status, ControlStatus::Ok);
  EXPECT_EQ(model.Chip().Register(0xC0), 0xAB);
  EXPECT_EQ(model.Chip().Register(0xC1), 0xCD);
  EXPECT_EQ(model.Chip().RegisterWrites(), (std::vector<testbed::RegisterWrite>{{0xC0, {0xAB, 0xCD}}}));
  // Other vendor requests to the register space are not the register file's.
  EXPECT_EQ(Send(model, {0xC3, 5, 0xC0, 0, 1}, data).status, ControlStatus::Stall);
}

TEST(ChipVendorModel, DeviceWithoutRegistersHasNoRegisterFile) {
  testbed::DeviceFile file = ChipHeadset();
  file.chip.registers.clear();
  testbed::UsbDeviceModel model(file);
  std::vector<uint8_t> data;
  EXPECT_EQ(Send(model, {0xC3, 2, 0xC4, 0, 1}, data).status, ControlStatus::Stall);
}

TEST(ChipVendorModel, DeviceFileRefusesMalformedChipSections) {
  const std::string head =
      R"({"device_descriptor": "12 01 00 02 00 00 00 40 8c 0d 2a 03 00 01 01 02 03 01",
          "configuration_descriptor": "09 02 09 00 00 01 00 80 32", "chip": )";
  const char* bad[] = {
      R"([])",
      R"({"registers": {"x1": "00"}})",
      R"({"registers": {"c4": "0001"}})",
      R"({"registers": {"10000": "00"}})",
      R"({"feature_controls": [{"unit": 2, "control": 1, "current": "00"}]})",
      R"({"feature_controls": [{"unit": 0, "control": 140, "current": "00"}]})",
      R"({"feature_controls": [{"unit": 2, "control": 140, "current": ""}]})",
      R"({"feature_controls": [{"unit": 2, "control": 140}]})",
      R"({"terminals": {}})",
      R"({"terminals": [{"types": ["0302"]}]})",
      R"({"terminals": [{"id": 256}]})",
      R"({"terminals": [{"id": 3, "types": "0302"}]})",
      R"({"terminals": [{"id": 3, "types": ["10000"]}]})",
      R"({"terminals": [{"id": 3, "current": 770}]})",
      R"({"terminals": [{"id": 3, "jacks": "03 00 00 00 00 41 01"}]})",
  };
  for (const char* chip : bad) {
    SCOPED_TRACE(chip);
    const auto parsed = testbed::ParseDeviceFile(head + chip + "}");
    EXPECT_FALSE(parsed.file);
    EXPECT_FALSE(parsed.error.empty());
  }
}

// A terminal of the chip section answers its jack list, its type and the list of types it can
// be selected to, and takes a selection; what it leaves out, and other terminals, stall.
TEST(ChipVendorModel, SwitchableTerminalsAnswerTheirVendorRequests) {
  testbed::DeviceFile file = ChipHeadset();
  const std::vector<uint8_t> jack = {0x03, 0, 0, 0, 0x00, 0x41, 0x01, 0x01};
  file.chip.terminals = {{3, {0x0302, 0x0301}, 0x0302, jack}, {4, {}, 0, {}}};
  testbed::UsbDeviceModel model(file);
  std::vector<uint8_t> data;
  EXPECT_EQ(Send(model, {0xC1, 0x81, 0x02FF, 0x0300, 9}, data).transferred, 9u);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0x03, 0, 0, 0, 0x00, 0x41, 0x01, 0x01}));
  EXPECT_EQ(Send(model, {0xC1, 0x81, 0x0800, 0x0300, 2}, data).transferred, 2u);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x02, 0x03}));
  EXPECT_EQ(Send(model, {0xC1, 0x86, 0x0800, 0x0300, 14}, data).transferred, 14u);
  EXPECT_EQ(data, (std::vector<uint8_t>{2, 0, 0x02, 0x03, 0, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(Send(model, {0xC1, 0x86, 0x0800, 0x0300, 2}, data).transferred, 2u) << "the count alone";
  data = {0x01, 0x03};
  EXPECT_EQ(model.Request({0x41, 0x81, 0x0800, 0x0300, 2}, data).status, ControlStatus::Ok);
  EXPECT_EQ(model.Chip().Terminals().CurrentType(3), 0x0301);
  for (SetupPacket unanswered : {SetupPacket{0xC1, 0x81, 0x02FF, 0x0400, 9}, SetupPacket{0xC1, 0x86, 0x0800, 0x0400, 2},
                                 SetupPacket{0xC1, 0x81, 0x0800, 0x0500, 2}, SetupPacket{0xC1, 0x81, 0x0800, 0x0301, 2}}) {
    SCOPED_TRACE(unanswered.index);
    EXPECT_EQ(Send(model, unanswered, data).status, ControlStatus::Stall);
  }
}

// The generic UAC1 feature unit reads the vendor block from the unit's memory and models the
// effect switch it announces; its value comes from and goes to the chip with vendor requests.
TEST(ChipVendorModel, FeatureUnitFindsTheEffectSwitchAndReadsAndSetsIt) {
  SKIP_IN_SECOND_BUILD("the second build gives control 140 a feature control of its own");
  uac1test::Uac1HalFixture device(ChipHeadset(), {});
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  DevSpecificInterface* effect = nullptr;
  for (ULONG i = 0; i < device.Hal()->GetUnitCount(); ++i) {
    UnitInterface* unit = nullptr;
    ASSERT_EQ(device.Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
    if (unit->GetUnitType() != kUnitDevSpecific) continue;
    PVOID object = nullptr;
    ASSERT_EQ(unit->QueryInterface(IID_DevSpecificInterface, &object), STATUS_SUCCESS);
    effect = static_cast<DevSpecificInterface*>(object);
  }
  ASSERT_NE(effect, nullptr) << "no unit for vendor control 140";
  UCHAR value = 0xFF;
  EXPECT_EQ(effect->GetSwitchValue(&value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(effect->SetSwitchValue(1), STATUS_SUCCESS);
  EXPECT_EQ(device.Device().Chip().FeatureControl(2, 140), std::vector<uint8_t>{0x01});
  effect->Release();
  // Only the master channel carries the control; other channels and requests stall.
  std::vector<uint8_t> data(1);
  EXPECT_EQ(device.Device().Request({0xC1, 0x81, 0x8C01, 0x0200, 1}, data).status, ControlStatus::Stall);
  EXPECT_EQ(device.Device().Request({0xC1, 0x82, 0x8C00, 0x0200, 1}, data).status, ControlStatus::Stall);
}

}  // namespace
