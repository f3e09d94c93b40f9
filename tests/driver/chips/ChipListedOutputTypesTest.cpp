// Chip output terminals whose device lists more than one output type: each listed type gets
// its terminal node, which reads its type and jacks from the terminal, then the pin-type unit
// and the effect unit follow, and the device starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "chips/ChipHeadsetConfiguration.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using K = UsbHalKind;

constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint8_t kOutputId = 3;

struct ListedCase {
  const char* Example;
  K Hal;
  uint16_t OutputType;  // the descriptor's, and the type the device presents
  std::vector<uint16_t> Listed;
  std::vector<uint8_t> Configuration;
};

TEST(ChipListedOutputTypes, EachListedTypeGetsItsNodeAndTheDeviceStarts) {
  const ListedCase cases[] = {
      {"chip-094v1-headset.json",
       K::Hal094V1,
       kHeadphones,
       {kHeadphones, kSpeaker},
       chiptest::HeadsetConfiguration({.OutputType = kHeadphones, .Render44100 = true})},
      {"chip-brannoch-094v1-headset.json",
       K::HalBrannoch094V1,
       kHeadphones,
       {kHeadphones, kSpeaker},
       chiptest::HeadsetConfiguration({.OutputType = kHeadphones, .Render44100 = true})},
      {"chip-5h81-headset.json", K::Hal5H81, kSpeaker, {kSpeaker, kHeadphones}, {}},
  };
  for (const ListedCase& c : cases) {
    SCOPED_TRACE(c.Example);
    testbed::DeviceFile file = uac1test::ExampleDeviceFile(c.Example);
    if (!c.Configuration.empty()) file.configurationDescriptor = c.Configuration;
    file.chip.terminals = {{kOutputId, c.Listed, c.OutputType, {}}};
    uac1test::TestDeviceOptions options;
    options.Hal = c.Hal;
    uac1test::Uac1HalFixture device(file, options);
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBUnit* unit = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(kOutputId, &unit), STATUS_SUCCESS);
    PVOID face = nullptr;
    ASSERT_EQ(unit->QueryInterface(IID_TerminalInterface, &face), STATUS_SUCCESS);
    auto* terminal = static_cast<TerminalInterface*>(face);
    ULONG count = 0;
    EXPECT_EQ(terminal->GetTerminalTypeCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, c.Listed.size());
    terminal->Release();
    std::vector<ULONG> types;
    for (const auto& [id, type] : device.HalUnits()) types.push_back(type);
    // A node per listed type, and the capture path's streaming terminal's.
    EXPECT_EQ(std::count(types.begin(), types.end(), kUnitOutputTerminal), ptrdiff_t(c.Listed.size() + 1));
    EXPECT_EQ(std::count(types.begin(), types.end(), kUnitOutputPinType), 1);
    EXPECT_EQ(std::count(types.begin(), types.end(), kUnitDevSpecific), 1) << "the terminal's effect unit";
    device.Stop();
  }
}

}  // namespace
