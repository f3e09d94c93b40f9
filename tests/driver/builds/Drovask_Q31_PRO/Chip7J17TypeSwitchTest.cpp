// The 7J17 example through Plug and Play: choosing the speaker terminal's headphone type through
// its pin type unit moves the chip to the headphone path, renames the render engine, gives it
// the 96 kHz format that path carries and registers the wave subdevices again.
#include <gtest/gtest.h>

#include <algorithm>

#include "chips/7j17/Hal7J17.h"
#include "interfaces/StreamEngineInterface.h"
#include "uac1/Uac1HalFixture.h"
#include "uac1/Uac1DriverFixture.h"

namespace {

using Chip7J17TypeSwitch = uac1test::Uac1DriverTest;

OutputPinTypeInterface* PinType(AudioHalInterface* hal) {
  for (ULONG i = 0; i < hal->GetUnitCount(); ++i) {
    UnitInterface* unit = nullptr;
    PVOID face = nullptr;
    if (NT_SUCCESS(hal->GetUnit(i, &unit)) && unit->GetUnitType() == kUnitOutputPinType &&
        NT_SUCCESS(unit->QueryInterface(IID_OutputPinTypeInterface, &face))) {
      return static_cast<OutputPinTypeInterface*>(face);
    }
  }
  return nullptr;
}

TEST_F(Chip7J17TypeSwitch, HeadphonesMoveTheChipRenameTheEngineAndOfferItsRate) {
  ASSERT_EQ(StartFile(uac1test::ExampleDeviceFile("chip-7j17-headset.json"), {}), STATUS_SUCCESS);
  ASSERT_EQ(EngineNames(), (std::vector<std::string>{"SPKOut00", "RecIn00"}));
  AudioHalInterface* hal = Extension()->Hal;
  OutputPinTypeInterface* pinType = PinType(hal);
  ASSERT_NE(pinType, nullptr);
  EXPECT_EQ(pinType->SetTerminalTypeValue(2), STATUS_SUCCESS);
  pinType->Release();
  Settle();
  EXPECT_EQ(static_cast<CHal7J17*>(Hal())->CachedRegister(2), 0xFFE0);
  EXPECT_EQ(EngineNames(), (std::vector<std::string>{"HPOut00", "RecIn00"}));
  std::vector<std::string> registered = WaveSubdevices();
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(registered, (std::vector<std::string>{"HPOut00", "RecIn00"}));
  StreamEngineBaseInterface* render = nullptr;
  ASSERT_EQ(hal->GetStreamEngine(0, &render), STATUS_SUCCESS);
  bool highRate = false;
  const ULONG formats = render->GetNumOfSupportFormat();
  for (ULONG i = 0; i < formats; ++i) {
    WAVEFORMATEXTENSIBLE format = {};
    if (NT_SUCCESS(render->GetSupportFormat(i, &format)) && format.Format.nSamplesPerSec == 96000) highRate = true;
  }
  EXPECT_TRUE(highRate);
}

}  // namespace
