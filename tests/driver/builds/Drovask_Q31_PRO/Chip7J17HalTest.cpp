// The 7J17 chip HAL on the example device: the device rules that fit the switches to vendor,
// product and chip revision, the probe's refusal of a layout without 6- or 8-channel output, the
// HID output reports that program the registers, and the status thread's three states on the
// virtual clock, including a stop while it polls.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "chips/7j17/Hal7J17.h"
#include "common/PoolTag.h"
#include "interfaces/SettingsAccess.h"
#include "chips/7j17/USB7J17Units.h"
#include "units/UsbTopologyUnits.h"
#include "core/AdapterDeviceFixture.h"
#include "core/CoreTestSupport.h"
#include "uac1/Uac1HalFixture.h"
#include <testing/platform.h>

namespace {

// ExampleFile writes kRevision9 into chip register 9 and the register 8 value into register 8. A
// case counts as "at the revision" when register 8 holds kRevision8. Plug's default of 0x01 for
// register 8 is what the tests use for "another revision".
constexpr uint8_t kRevision9 = 0x9F;
constexpr uint8_t kRevision8 = 0x03;
// No device rule lists this vendor and product, so the rule table gives it the defaults, as its
// "an unlisted device" rows show.
constexpr uint16_t kExampleVendor = 0x3F11;
constexpr uint16_t kExampleProduct = 0x7A17;

using Report = std::vector<uint8_t>;

// Loads the example headset file and patches idVendor and idProduct, which sit little-endian at
// bytes 8 to 11 of a USB device descriptor. For example, vendor 0x3F11 gives byte 8 = 0x11 and
// byte 9 = 0x3F. It also sets the simulated chip's registers 9 and 8, which the HAL reads as its
// revision.
testbed::DeviceFile ExampleFile(uint16_t vendor, uint16_t product, uint8_t version9, uint8_t version8) {
  testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-7j17-headset.json");
  file.deviceDescriptor[8] = uint8_t(vendor);
  file.deviceDescriptor[9] = uint8_t(vendor >> 8);
  file.deviceDescriptor[10] = uint8_t(product);
  file.deviceDescriptor[11] = uint8_t(product >> 8);
  file.chip.registers[9] = version9;
  file.chip.registers[8] = version8;
  return file;
}

// Every test builds its device on one adapter. Settings that Store writes on the adapter's FDO
// after Plug and before Start are what Start reads.
class Chip7J17Hal : public ::testing::Test {
 protected:
  // The device is destroyed while the clock is still as the test left it. Auto advance, which the
  // status tests turn off, is then restored for the next test.
  void TearDown() override {
    device.reset();
    platform::SetAutoAdvance(true);
  }

  // Only builds the fixture, with the 7J17 HAL on the adapter's FDO. Nothing is probed until
  // device->Start(), so a test can store settings in between.
  void Plug(uint16_t vendor, uint16_t product, uint8_t version9 = 0x9F, uint8_t version8 = 0x01) {
    uac1test::TestDeviceOptions options;
    options.Hal = UsbHalKind::Hal7J17;
    options.DeviceObject = adapter.Fdo();
    device = std::make_unique<uac1test::Uac1HalFixture>(ExampleFile(vendor, product, version9, version8), options);
  }
  // The bytes argument lets a test store a value narrower than a ULONG, as the mute LED switches
  // are stored with one byte. An ASSERT in a void helper returns only from the helper, so the
  // calling test goes on.
  void Store(const char16_t* name, ULONG value, ULONG bytes = sizeof(ULONG)) {
    ASSERT_EQ(AccessSettingsValue(adapter.Fdo(), kSettingsWrite, &value, bytes, name), STATUS_SUCCESS);
  }
  // The cast gives the chip-specific accessors (switches, register cache, polling state). It is
  // valid only while device holds a started fixture.
  CHal7J17* Hal() { return static_cast<CHal7J17*>(device->HalObject()); }
  // Returns every HID output report sent since the device was built, not just new ones. Tests
  // therefore compare sizes taken before and after a step. Each report must carry wValue 0x0200,
  // the HID output report type with report ID 0.
  std::vector<Report> OutputReports() {
    std::vector<Report> reports;
    for (const testbed::HidReport& report : device->Device().Hid().OutputReports()) {
      EXPECT_EQ(report.value, 0x0200);
      reports.push_back(report.bytes);
    }
    return reports;
  }

  // adapter is declared before device, so members are destroyed in reverse and the device always
  // goes before the adapter whose FDO it uses.
  coretest::AdapterDevice adapter;
  std::unique_ptr<uac1test::Uac1HalFixture> device;
};

// One expected outcome per device identity: the terminal's feature mask, three switches, whether
// the status thread polls, and the value cached for chip register 1.
struct RuleCase {
  const char* What;
  uint16_t Vendor;
  uint16_t Product;
  bool Revision;
  ULONG FeatureMask;
  UCHAR EightOff;
  UCHAR LineInOff;
  UCHAR SupportHP;
  bool Polls;
  USHORT Register1;
};

TEST_F(Chip7J17Hal, DeviceRulesFitTheSwitchesToVendorProductAndRevision) {
  const RuleCase cases[] = {
      {"an unlisted device", kExampleVendor, kExampleProduct, false, 0x3FE08F, 0, 0, 1, false, 0x3002},
      {"an unlisted device at the revision", kExampleVendor, kExampleProduct, true, 0x3FE08F, 1, 0, 1, false, 0x3002},
      {"a listed vendor's other product at the revision", 0x0D8C, 0x0999, true, 0x3FE08F, 1, 0, 1, false, 0x3002},
      {"the status device at the revision", 0x1E7D, 0x3750, true, 0x3E0084, 1, 0, 0, true, 0x3032},
      {"the status device at another revision", 0x1E7D, 0x3750, false, 0x3FE08F, 0, 0, 1, false, 0x3002},
      // Its LED switch restores the LED off at the end of Init.
      {"a device whose rule needs no revision", 0x28DA, 0x268E, false, 0x3E09F, 0, 1, 0, false, 0x3032},
      {"a rule that keeps 8-channel output at the revision", 0x0A6A, 0x0160, true, 0x3FE08F, 0, 1, 0, false, 0x3002},
      {"a rule that needs the revision, met", 0x0D8C, 0x0078, true, 0x3FE08F, 1, 1, 0, false, 0x3002},
  };
  // Each case plugs a fresh device, starts it, checks every field, and resets it before the next
  // case.
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Register 9 always holds kRevision9; only register 8 decides whether the revision is met.
    Plug(c.Vendor, c.Product, kRevision9, c.Revision ? kRevision8 : 0x01);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    HalDeviceInfo info = {};
    ASSERT_EQ(device->Hal()->GetTerminalDeviceInfo(0, 1, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.FeatureMask, c.FeatureMask);
    EXPECT_EQ(Hal()->Switches().Disable8ChOutSupported, c.EightOff);
    EXPECT_EQ(Hal()->Switches().DisableLineInTerminal, c.LineInOff);
    EXPECT_EQ(Hal()->Switches().SupportHPOut, c.SupportHP);
    EXPECT_EQ(Hal()->PollsStatus(), c.Polls);
    // The two 0x3032 rows differ from 0x3002 only in bits 0x30. These are the bits the LED switch
    // test leaves set when the LED is switched off.
    EXPECT_EQ(Hal()->CachedRegister(1), c.Register1);
    // Resetting first destroys the old fixture before Plug builds the next one on the same FDO.
    // make_unique would otherwise construct the new device while the old one still existed.
    device.reset();
  }
}

// Both settings are stored before Start so the switches are read from them. With 2-channel output
// off, SupportHPOut and SupportSpdifOut come out 0, although the unlisted device's rule default
// for SupportHPOut is 1.
TEST_F(Chip7J17Hal, StoredSwitchesAreReadAndTwoChannelOffTakesTheOutputTypes) {
  Plug(kExampleVendor, kExampleProduct);
  Store(u"Disable2ChOutSupported", 1);
  Store(u"DisableStereoMixRecUnit", 0);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  EXPECT_EQ(Hal()->Switches().Disable2ChOutSupported, 1);
  EXPECT_EQ(Hal()->Switches().DisableStereoMixRecUnit, 0);
  EXPECT_EQ(Hal()->Switches().SupportHPOut, 0);
  EXPECT_EQ(Hal()->Switches().SupportSpdifOut, 0);
}

// Without 6- or 8-channel output the layout has no multichannel path: the probe fails and the
// descriptor stays as the device gave it, whether the settings or a device rule turned them off.
TEST_F(Chip7J17Hal, ProbeFailsWithSixAndEightChannelOutputBothOff) {
  // StoreEightOff chooses whether the stored setting turns 8-channel output off, or whether a rule
  // does it: the revision rule, or the rule for 0x0A1B:0x0110.
  struct Case {
    const char* What;
    uint16_t Vendor;
    uint16_t Product;
    bool Revision;
    bool StoreEightOff;
  };
  const Case cases[] = {
      {"both stored", kExampleVendor, kExampleProduct, false, true},
      {"6 stored, 8 by the revision rule", kExampleVendor, kExampleProduct, true, false},
      {"6 stored, 8 by the device's rule", 0x0A1B, 0x0110, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Plug(c.Vendor, c.Product, kRevision9, c.Revision ? kRevision8 : 0x01);
    // Takes a copy of the configuration descriptor before Start, so the refused probe can be shown
    // to have left every byte of it unchanged.
    const auto* bytes = reinterpret_cast<const uint8_t*>(device->GetConfigurationDescriptor());
    const std::vector<uint8_t> before(bytes, bytes + kChip7J17ConfigurationBytes);
    Store(u"Disable6ChOutSupported", 1);
    Store(u"Disable8ChOutSupported", c.StoreEightOff ? 1 : 0);
    EXPECT_EQ(device->Start(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + kChip7J17ConfigurationBytes), before);
    // No output report at all means the refusal happens before any chip register is programmed.
    EXPECT_TRUE(OutputReports().empty());
    device.reset();
  }
}

// The rewrite trusts the chip's layout only as far as offsets go; a device that claims the chip
// but breaks a block's length still meets the validating parsers, which refuse it or parse
// what is sound, and nothing is left behind either way.
TEST_F(Chip7J17Hal, BrokenBlocksOfTheLayoutFailCleanly) {
  // Each offset is where a descriptor block of the chip's layout begins. Each block's first byte,
  // its bLength, is set in turn to 0, 1 and 0xFF, on a fresh file each time.
  const ULONG blocks[] = {0x1C, 0x28, 0x48, 0x61, 0x71, 0x87, 0x90, 0xDA, 0xE3, 0x19B, 0x1C6};
  for (ULONG offset : blocks) {
    for (uint8_t length : {uint8_t(0), uint8_t(1), uint8_t(0xFF)}) {
      SCOPED_TRACE(testing::Message() << "block 0x" << std::hex << offset << " bLength " << int(length));
      testbed::DeviceFile file = ExampleFile(kExampleVendor, kExampleProduct, kRevision9, 0x01);
      file.configurationDescriptor[offset] = length;
      uac1test::TestDeviceOptions options;
      options.Hal = UsbHalKind::Hal7J17;
      options.DeviceObject = adapter.Fdo();
      device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
      // The result is ignored because either a refusal or a partial parse is accepted. The test
      // only demands that every pool allocation is freed once the device is destroyed.
      device->Start();
      device.reset();
      EXPECT_TRUE(platform::OutstandingPool().empty());
    }
  }
}

// The speaker terminal sets the output path while it is parsed; then the reset of register 5
// and registers 0 to 4 from the cache, each a report {0x20, value low, value high, register};
// restoring the terminal's type at the end of Init sets the path once more.
TEST_F(Chip7J17Hal, ProbeProgramsTheRegistersInOrder) {
  // Each report is {0x20, low, high, register}. For example, {0x20, 0x02, 0x30, 1} writes 0x3002
  // to register 1, the value the rule table expects cached for an unlisted device.
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  // Rows in order: the path set while the terminal is parsed (registers 2, 1, 0). Then register 5
  // reset to 0x0000 and then 0x3000. Then registers 0 to 4 from the cache (0x2004, 0x3002, 0xE000,
  // 0x143F, 0x0000). Last, the path again (2, 1, 0).
  const std::vector<Report> expected = {
      {0x20, 0x00, 0xE0, 2}, {0x20, 0x02, 0x30, 1}, {0x20, 0x04, 0x20, 0}, {0x20, 0x00, 0x00, 5},
      {0x20, 0x00, 0x30, 5}, {0x20, 0x04, 0x20, 0}, {0x20, 0x02, 0x30, 1}, {0x20, 0x00, 0xE0, 2},
      {0x20, 0x3F, 0x14, 3}, {0x20, 0x00, 0x00, 4}, {0x20, 0x00, 0xE0, 2}, {0x20, 0x02, 0x30, 1},
      {0x20, 0x04, 0x20, 0},
  };
  EXPECT_EQ(OutputReports(), expected);
}

TEST_F(Chip7J17Hal, WriteChipRegisterMergesUnderItsMaskAndKeepsTheCacheOnRefusal) {
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  const size_t before = OutputReports().size();
  // Register 6 lies past the six registers the probe programs and is refused. A zero mask changes
  // no bit and succeeds without sending a report.
  EXPECT_EQ(Hal()->WriteChipRegister(6, 0x1234, 0xFFFF), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Hal()->WriteChipRegister(0, 0x1234, 0), STATUS_SUCCESS);
  EXPECT_EQ(OutputReports().size(), before);

  // The merge keeps the cached bits outside the mask and takes the new value's bits inside it.
  // (0x2004 & ~0x7002) | (0x7002 & 0x7002) = 0x0004 | 0x7002 = 0x7006, sent as low byte 0x06 and
  // high byte 0x70.
  ASSERT_EQ(Hal()->WriteChipRegister(0, 0x7002, 0x7002), STATUS_SUCCESS);  // 0x2004 under the mask
  EXPECT_EQ(OutputReports().back(), (Report{0x20, 0x06, 0x70, 0}));
  EXPECT_EQ(Hal()->CachedRegister(0), 0x7006);

  // Stalls the next HID SET_REPORT (0x21, 0x09) for output report 0 on interface 3 with 4 bytes.
  // The failed write must leave the cache at 0x7006, so the cache is only updated once the chip
  // has taken the value.
  device->Device().Script({testbed::UsbDeviceModel::Matches({0x21, 0x09, 0x0200, 3, 4}),
                           testbed::RequestScript::Action::Stall});
  EXPECT_FALSE(NT_SUCCESS(Hal()->WriteChipRegister(0, 0x0000, 0xFFFF)));
  EXPECT_EQ(Hal()->CachedRegister(0), 0x7006);
}

// ---------------------------------------------------------------------------------------------
// The status thread

constexpr ULONG kPolls = 30;
// The two status reports differ only in bit 0x10 of the first byte. The thread reads this bit as
// set or clear.
const Report kBitSet = {0x10, 0, 0};
const Report kBitClear = {0x00, 0, 0};

// Polling tests use 0x1E7D:0x3750 at the revision, the only rule-table case where the HAL polls
// its status.
class Chip7J17Status : public Chip7J17Hal {
 protected:
  // The input script is installed before Start, because Start already does the first read. Auto
  // advance is turned off before the HAL's own Start, so the thread's timer only moves when a test
  // advances the clock. WaitUntilIdle lets the thread reach its first wait.
  void StartPolling(std::vector<testbed::HidInputStep> script) {
    Plug(0x1E7D, 0x3750, kRevision9, kRevision8);
    device->Device().Hid().ScriptInputReports(std::move(script));
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    ASSERT_TRUE(Hal()->PollsStatus());
    ASSERT_NE(Hal()->Attenuator(), nullptr);
    platform::SetAutoAdvance(false);
    ASSERT_EQ(device->Hal()->Start(), STATUS_SUCCESS);
    platform::WaitUntilIdle();
  }
  // Moves the clock a period at a time until the device has answered that many reports.
  void ReadsUntil(size_t reads) {
    // The guard stops after 1000 periods of 50 ms so a thread that has stopped reading cannot hang
    // the test. The assertion then demands the exact count, so reading past it fails as well.
    for (int guard = 0; guard < 1000 && device->Device().Hid().InputReportsRead() < reads; ++guard) {
      platform::AdvanceMs(50);
      platform::WaitUntilIdle();
    }
    ASSERT_EQ(device->Device().Hid().InputReportsRead(), reads);
  }
  // What the attenuator makes of a block of ones.
  float Attenuated() {
    // Sixteen frames of 1.0 on a 2-channel 48 kHz 16-bit format. The first output sample is the
    // gain now in force: 0.25 when attenuated, 0.0 for silence, 1.0 for pass-through.
    const WAVEFORMATEXTENSIBLE format = coretest::Pcm(2, 48000, 16);
    std::vector<float> left(16, 1.0f);
    std::vector<float> right(16, 1.0f);
    float* channels[] = {left.data(), right.data()};
    Hal()->Attenuator()->Process(&format, channels, 16);
    return left[0];
  }
  // The mute value last sent to loopback unit 11, forced bit included.
  std::optional<uint8_t> LoopbackMute() {
    // Keeps the data of the last SET_CUR (0x21, 0x01) to the mute control (selector 1, wValue
    // 0x0100) of unit 11 (wIndex 0x0B00). The result is empty if none was sent.
    std::optional<uint8_t> last;
    for (const testbed::RequestLogEntry& entry : device->Device().Log()) {
      if (entry.setup == testbed::SetupPacket{0x21, 0x01, 0x0100, 0x0B00, 1} && !entry.data.empty())
        last = entry.data[0];
    }
    return last;
  }
};

// Reads are counted from the first one before the timer starts: 30 clear ones fill the history
// with ones, 30 set ones with zeros, and one clear read breaks the run.
TEST_F(Chip7J17Status, ThreeStatesFollowThirtyPollsOfTheStatusBit) {
  // Trace: read 1, during Start, forces mute 1. After read 2 the gain is 0.25 with mute 0. At read
  // 30 all thirty clear reads give silence. The set reads 31 to 60 leave a mixed history until
  // read 60, when pass-through comes with mute 1. Clear read 61 goes back to 0.25 and mute 0.
  StartPolling({{kBitClear, kPolls}, {kBitSet, kPolls}, {kBitClear, 0}});
  EXPECT_EQ(LoopbackMute(), 1);  // forced at the first read
  ReadsUntil(2);
  EXPECT_EQ(Attenuated(), 0.25f);
  EXPECT_EQ(LoopbackMute(), 0);
  ReadsUntil(kPolls - 1);
  EXPECT_EQ(Attenuated(), 0.25f);
  ReadsUntil(kPolls);
  EXPECT_EQ(Attenuated(), 0.0f);  // silence
  EXPECT_EQ(LoopbackMute(), 0);
  ReadsUntil(2 * kPolls - 1);
  EXPECT_EQ(Attenuated(), 0.0f);  // a mixed history does not leave silence
  ReadsUntil(2 * kPolls);
  EXPECT_EQ(Attenuated(), 1.0f);  // pass-through
  EXPECT_EQ(LoopbackMute(), 1);
  ReadsUntil(2 * kPolls + 1);
  EXPECT_EQ(Attenuated(), 0.25f);
  EXPECT_EQ(LoopbackMute(), 0);
  // Stopping here ends the thread before TearDown destroys the device.
  device->Hal()->Stop();
}

TEST_F(Chip7J17Status, StopWhilePollingEndsTheThreadAndItsRequests) {
  // Every read reports the bit set. After five reads the thread is stopped. 500 ms is ten periods
  // without a single read, which shows the thread and its pending requests are gone.
  StartPolling({{kBitSet, 0}});
  ReadsUntil(5);
  EXPECT_EQ(device->Hal()->Stop(), STATUS_SUCCESS);
  const size_t reads = device->Device().Hid().InputReportsRead();
  platform::AdvanceMs(500);
  platform::WaitUntilIdle();
  EXPECT_EQ(device->Device().Hid().InputReportsRead(), reads);
  // A second start runs a new thread from the device's current state.
  ASSERT_EQ(device->Hal()->Start(), STATUS_SUCCESS);
  // Three more reads show the restarted thread polls on the same period. The empty pool after the
  // reset shows neither thread left an allocation behind.
  ReadsUntil(reads + 3);
  device.reset();
  EXPECT_TRUE(platform::OutstandingPool().empty());
}

TEST_F(Chip7J17Status, AFailedReportEndsThePollingAndKeepsTheLastState) {
  // After two clear reads the gain is 0.25. Then the HID GET_REPORT (0xA1, 0x01) for input report
  // 0 on interface 3, 3 bytes long, is stalled.
  StartPolling({{kBitClear, 3}, {kBitClear, 0}});
  ReadsUntil(2);
  ASSERT_EQ(Attenuated(), 0.25f);
  device->Device().Script({testbed::UsbDeviceModel::Matches({0xA1, 0x01, 0x0100, 3, 3}),
                           testbed::RequestScript::Action::Stall});
  // Four periods pass with the read failing. The attenuator keeps 0.25, and Stop still succeeds
  // after the thread has ended on its own.
  platform::AdvanceMs(200);
  platform::WaitUntilIdle();
  EXPECT_EQ(Attenuated(), 0.25f);
  EXPECT_EQ(device->Hal()->Stop(), STATUS_SUCCESS);
}


// ---------------------------------------------------------------------------------------------
// The unit set

namespace units {

// Unit ids in the example layout. kDb is one decibel in the 1/65536 dB steps the volume interfaces
// use.
constexpr ULONG kSpeakerTerminal = 3;
constexpr ULONG kSelector = 10;
constexpr LONG kDb = 65536;

class Chip7J17Units : public Chip7J17Hal {
 protected:
  // Looks a unit up by id and queries one of its interfaces. The pointer returned is usable only
  // while the device lives, because the reference taken by QueryInterface is given back at once.
  template <typename Interface>
  Interface* Face(ULONG id, REFIID iid) {
    CUSBUnit* unit = nullptr;
    EXPECT_EQ(Hal()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
    PVOID face = nullptr;
    EXPECT_EQ(unit->QueryInterface(iid, &face), STATUS_SUCCESS);
    static_cast<IUnknown*>(face)->Release();  // the HAL keeps the unit
    return static_cast<Interface*>(face);
  }
  TerminalInterface* Speaker() { return Face<TerminalInterface>(kSpeakerTerminal, IID_TerminalInterface); }
  // Asks for the count first and sizes the array to it, so the value array call gets room for
  // every type.
  std::vector<ULONG> Types() {
    ULONG count = 0;
    EXPECT_EQ(Speaker()->GetTerminalTypeCount(&count), STATUS_SUCCESS);
    std::vector<ULONG> types(count);
    EXPECT_EQ(Speaker()->GetTerminalTypeValueArray(types.data()), STATUS_SUCCESS);
    return types;
  }
  // Terminal types are numbered from 1 in these tests: the list {1, 2} starts with the current
  // type 1.
  ULONG Current() {
    ULONG index = 0;
    EXPECT_EQ(Speaker()->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
    return index;
  }
  // The data of every SET_CUR to a unit's control, in order.
  std::vector<std::vector<uint8_t>> SetCurrents(uint16_t value, uint16_t index) {
    std::vector<std::vector<uint8_t>> sent;
    for (const testbed::RequestLogEntry& entry : device->Device().Log())
      if (entry.setup.requestType == 0x21 && entry.setup.request == 0x01 && entry.setup.value == value &&
          entry.setup.index == index)
        sent.push_back(entry.data);
    return sent;
  }
};

// With S/PDIF off, type 3 is missing from the list and is refused, with the current type
// unchanged. Choosing type 2 sets register 2 to 0xFFE0 and stores 2 under UACUnit03, the setting
// for terminal 3.
TEST_F(Chip7J17Units, SpeakerTerminalTypesFollowTheSwitchesAndProgramTheOutputPath) {
  Plug(kExampleVendor, kExampleProduct);
  Store(u"SupportSpdifOut", 0);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  EXPECT_EQ(Types(), (std::vector<ULONG>{1, 2}));
  EXPECT_EQ(Current(), 1u);
  EXPECT_EQ(Speaker()->SetTerminalTypeValue(3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Current(), 1u);

  ASSERT_EQ(Speaker()->SetTerminalTypeValue(2), STATUS_SUCCESS);
  EXPECT_EQ(Current(), 2u);
  EXPECT_EQ(Hal()->CachedRegister(2), 0xFFE0);
  ULONG stored = 0;
  EXPECT_EQ(AccessSettingsValue(adapter.Fdo(), kSettingsRead, &stored, sizeof(stored), u"UACUnit03"), STATUS_SUCCESS);
  EXPECT_EQ(stored, 2u);
}

// The S/PDIF path is written as registers 2, 1 and 0, with 0xE7F8, 0x3000 and 0xA004. Register 0
// is the probe's 0x2004 plus bit 0x8000, the bit the stored-type test checks for type 3.
TEST_F(Chip7J17Units, SpdifOutputMovesTheChipToItsDigitalPath) {
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  EXPECT_EQ(Types(), (std::vector<ULONG>{1, 2, 3}));
  const size_t before = OutputReports().size();
  ASSERT_EQ(Speaker()->SetTerminalTypeValue(3), STATUS_SUCCESS);
  const std::vector<Report> reports = OutputReports();
  ASSERT_EQ(reports.size(), before + 3);
  EXPECT_EQ(reports[before], (Report{0x20, 0xF8, 0xE7, 2}));
  EXPECT_EQ(reports[before + 1], (Report{0x20, 0x00, 0x30, 1}));
  EXPECT_EQ(reports[before + 2], (Report{0x20, 0x04, 0xA0, 0}));
}

// A stored type the list does not hold would set the chip to a path nothing can switch back.
TEST_F(Chip7J17Units, StoredTypeCountsOnlyWhenListed) {
  // Cases: stored 3 without S/PDIF falls back to 1, stored 2 is kept, stored 3 with S/PDIF is
  // kept, and stored 7 falls back to 1. Register 0 has bit 0x8000 set only when the type that
  // counts is 3.
  struct Case {
    ULONG Stored;
    ULONG SupportSpdif;
    ULONG Expected;
  };
  for (const Case& c : {Case{3, 0, 1}, Case{2, 0, 2}, Case{3, 1, 3}, Case{7, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << "stored " << c.Stored << " S/PDIF " << c.SupportSpdif);
    Plug(kExampleVendor, kExampleProduct);
    Store(u"UACUnit03", c.Stored);
    Store(u"SupportSpdifOut", c.SupportSpdif);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    EXPECT_EQ(Current(), c.Expected);
    EXPECT_EQ(Hal()->CachedRegister(0) & 0x8000, c.Expected == 3 ? 0x8000 : 0);
    device.reset();
  }
}

TEST_F(Chip7J17Units, SpeakerJacksAreTheChipsWholeRecords) {
  struct Case {
    ULONG EightOff;
    ULONG Jacks;
  };
  // Four jack records with 8-channel output, three without. The buffer always has room for four
  // records, so only the byte count passed limits the call.
  for (const Case& c : {Case{0, 4}, Case{1, 3}}) {
    SCOPED_TRACE(testing::Message() << "8-channel off " << c.EightOff);
    Plug(kExampleVendor, kExampleProduct);
    Store(u"Disable8ChOutSupported", c.EightOff);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    ULONG count = 0;
    ASSERT_EQ(Speaker()->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, c.Jacks);
    std::vector<JackDescriptionRecord> jacks(4, JackDescriptionRecord{});
    const ULONG bytes = ULONG(count * sizeof(JackDescriptionRecord));
    // One byte short of the whole record set is refused as too small; the description is not cut
    // down to fit.
    EXPECT_EQ(Speaker()->GetJackDescription(bytes - 1, jacks.data(), 0), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(Speaker()->GetJackDescription(bytes, jacks.data(), 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks[count - 1].ChannelMapping, c.EightOff ? 0x30u : 0x600u);
    EXPECT_EQ(jacks[0].Color, 0x00FF00u);
    EXPECT_EQ(jacks[0].IsConnected, 1u);
    // With one record's room and last argument 2, the record describes the S/PDIF jack. With 3 the
    // description is refused and the count is 0.
    ASSERT_EQ(Speaker()->GetJackDescription(sizeof(JackDescriptionRecord), jacks.data(), 2), STATUS_SUCCESS);
    EXPECT_EQ(jacks[0].ConnectionType, 5u);  // S/PDIF, not the current type
    EXPECT_EQ(jacks[0].IsConnected, 0u);
    EXPECT_EQ(Speaker()->GetJackDescription(bytes, jacks.data(), 3), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Speaker()->GetJackCount(&count, 3), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    device.reset();
  }
}

// Sources 8, 15 and 16 are the chip's inputs 1, 2 and 3; a value no input carries reads as
// input 1, which the device is set back to.
TEST_F(Chip7J17Units, SelectorSendsTheChipsValuesAndCorrectsAnUnknownOne) {
  // Unit 10's SET_CUR goes to control 0 (wValue 0x0000). Each accepted input sends its own number
  // as the single data byte. Input 4 is refused.
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  auto* selector = Face<SelectorInterface>(kSelector, IID_SelectorInterface);
  for (ULONG input : {1u, 2u, 3u}) ASSERT_EQ(selector->SetSelectorValue(input), STATUS_SUCCESS);
  EXPECT_EQ(selector->SetSelectorValue(4), STATUS_INVALID_PARAMETER);
  const auto sent = SetCurrents(0x0000, kSelector << 8);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(sent.end() - 3, sent.end()),
            (std::vector<std::vector<uint8_t>>{{1}, {2}, {3}}));

  ULONG input = 0;
  ASSERT_EQ(selector->GetSelectorValue(&input), STATUS_SUCCESS);
  EXPECT_EQ(input, 3u);
  // The next GET_CUR to the selector is answered with 4, a value no input carries. The read
  // reports input 1, and a SET_CUR of 1 follows.
  device->Device().Script({testbed::UsbDeviceModel::Matches({0xA1, 0x81, 0x0000, kSelector << 8, 1}),
                           testbed::RequestScript::Action::Answer, {4}, 0, 1});
  ASSERT_EQ(selector->GetSelectorValue(&input), STATUS_SUCCESS);
  EXPECT_EQ(input, 1u);
  EXPECT_EQ(SetCurrents(0x0000, kSelector << 8).back(), std::vector<uint8_t>{1});
}

TEST_F(Chip7J17Units, LoopbackAndRecordUnitsScaleTheirVolume) {
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  struct Case {
    ULONG Unit;
    SHORT Device;  // 1/256 dB
    LONG Shown;    // 1/65536 dB
  };
  // Device values are in 1/256 dB and shown values in 1/65536 dB, mapped per unit. For example,
  // unit 8 turns -8 dB (-2048) into -3 dB shown. Writing the shown value back must send the same
  // two device bytes, low byte first.
  const Case cases[] = {{9, -12 * 256, -18 * kDb}, {11, -12 * 256, -18 * kDb}, {8, -8 * 256, -3 * kDb},
                        {15, 2 * 256, 6 * kDb}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "unit " << c.Unit);
    auto* volume = Face<FeatureVolumeInterface>(c.Unit, IID_FeatureVolumeInterface);
    // GET_CUR for volume (selector 2, channel 0, wValue 0x0200) is answered once with the case's
    // device value.
    const uint16_t index = uint16_t(c.Unit << 8);
    device->Device().Script({testbed::UsbDeviceModel::Matches({0xA1, 0x81, 0x0200, index, 2}),
                             testbed::RequestScript::Action::Answer,
                             {uint8_t(c.Device), uint8_t(uint16_t(c.Device) >> 8)}, 0, 1});
    LONG shown = 0;
    // Unit 11 has only mute here, so its volume read fails and the write-back is skipped.
    if (c.Unit == 11) {  // a mute-only unit on this device
      EXPECT_FALSE(NT_SUCCESS(volume->GetVolumeValue(2, 0, &shown)));
      continue;
    }
    ASSERT_EQ(volume->GetVolumeValue(2, 0, &shown), STATUS_SUCCESS);
    EXPECT_EQ(shown, c.Shown);
    ASSERT_EQ(volume->SetVolumeValue(2, 0, c.Shown), STATUS_SUCCESS);
    EXPECT_EQ(SetCurrents(0x0200, index).back(),
              (std::vector<uint8_t>{uint8_t(c.Device), uint8_t(uint16_t(c.Device) >> 8)}));
  }
}

// Feature unit 13's volume goes through the chip's table both ways, and its range with it.
TEST_F(Chip7J17Units, OutputVolumeMapsThroughTheChipsTable) {
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  auto* volume = Face<FeatureVolumeInterface>(13, IID_FeatureVolumeInterface);
  // Unit 13's volume control is addressed on channel 1 (wValue 0x0201). The requests are UAC1
  // GET_CUR 0x81, GET_MIN 0x82, GET_MAX 0x83 and GET_RES 0x84.
  const uint16_t index = 13 << 8;
  const auto answer = [&](uint8_t request, std::vector<uint8_t> data) {
    device->Device().Script({testbed::UsbDeviceModel::Matches({0xA1, request, 0x0201, index, 2}),
                             testbed::RequestScript::Action::Answer, std::move(data), 0, 1});
  };
  struct Read {
    std::vector<uint8_t> Device;
    LONG Shown;
  };
  // 0xF700 is -9 dB on the device and shows as -638 * 256 (about -2.49 dB). 0 stays 0. 0x8000, the
  // lowest 16-bit value, shows as the lowest LONG.
  for (const Read& r : {Read{{0x00, 0xF7}, -638 * 256}, Read{{0x00, 0x00}, 0}, Read{{0x00, 0x80}, LONG(0x80000000)}}) {
    answer(0x81, r.Device);
    LONG shown = 0;
    ASSERT_EQ(volume->GetVolumeValue(2, 0, &shown), STATUS_SUCCESS);
    EXPECT_EQ(shown, r.Shown);
  }
  struct Write {
    LONG Shown;
    std::vector<uint8_t> Device;
  };
  // Writes: -2.49 dB goes back to 0xF700. +1 dB is held at 0x0000. -34.5 dB (-8832 * 256) becomes
  // 0xDA00. The lowest LONG becomes 0x8000.
  for (const Write& w : {Write{-638 * 256, {0x00, 0xF7}}, Write{256 * 256, {0x00, 0x00}},
                         Write{-8832 * 256, {0x00, 0xDA}}, Write{LONG(0x80000000), {0x00, 0x80}}}) {
    ASSERT_EQ(volume->SetVolumeValue(2, 0, w.Shown), STATUS_SUCCESS);
    EXPECT_EQ(SetCurrents(0x0201, index).back(), w.Device);
  }
  answer(0x83, {0x00, 0x00});
  answer(0x82, {0x00, 0xDB});  // -37 dB
  answer(0x84, {0x00, 0x01});
  LONG maximum = 1;
  LONG minimum = 0;
  LONG resolution = 0;
  // The range runs through the same table. Maximum 0 stays 0, and minimum 0xDB00 (-37 dB) shows as
  // -34.5 dB. Resolution 0x0100 (1 dB) comes out as 16384, a quarter of a decibel in the shown
  // steps.
  ASSERT_EQ(volume->GetVolumeRange(2, &maximum, &minimum, &resolution), STATUS_SUCCESS);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(minimum, -8832 * 256);
  EXPECT_EQ(resolution, 16384);
}

// The output unit reaches a control on the channel asked for only: a volume that only its first
// logical channel has is not the client's single channel, so the S/PDIF gain, which reads the
// volume of every channel the unit shows, is refused for it (the start goes on past the refusal)
// and channel 1's level is never asked.
TEST_F(Chip7J17Units, OutputVolumeIsNotTakenFromTheNextChannel) {
  // Walks the descriptors by bLength and stops at a zero length. It finds the class-specific
  // (0x24) feature unit (subtype 0x06) with id 13. From logical channel 2 on, its bmaControls
  // bytes are zeroed, leaving the last byte, iFeature, as it was.
  testbed::DeviceFile file = ExampleFile(kExampleVendor, kExampleProduct, kRevision9, 0x01);
  std::vector<uint8_t>& bytes = file.configurationDescriptor;
  for (size_t i = 0; i + 3 < bytes.size() && bytes[i] != 0; i += bytes[i]) {
    if (bytes[i + 1] != 0x24 || bytes[i + 2] != 0x06 || bytes[i + 3] != 13) continue;
    for (size_t entry = 2; 6 + entry < size_t(bytes[i]) - 1; ++entry) bytes[i + 6 + entry] = 0;  // logical 1 only
  }
  uac1test::TestDeviceOptions options;
  options.Hal = UsbHalKind::Hal7J17;
  options.DeviceObject = adapter.Fdo();
  device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
  // The start still succeeds, and the log must hold no GET_CUR or SET_CUR to channel 1's volume of
  // unit 13.
  EXPECT_EQ(device->Start(), STATUS_SUCCESS);
  for (const testbed::RequestLogEntry& entry : device->Device().Log()) {
    const bool current = entry.setup.request == 0x81 || entry.setup.request == 0x01;  // GET_CUR, SET_CUR
    EXPECT_FALSE(current && entry.setup.value == 0x0201 && entry.setup.index == 13 << 8) << "channel 1's level";
  }
}

TEST_F(Chip7J17Units, OutputMuteDrivesTheMuteLedWhenAsked) {
  struct Case {
    std::optional<ULONG> Need;
    ULONG Reverse;
    std::optional<USHORT> LedBits;  // register 1 under 0x30 after mute 1; none: not written
  };
  // Cases: NeedMuteLED not stored sends no LED report. NeedMuteLED 1 leaves register 1's bits 0x30
  // at 0x30 after mute. With ReverseMuteLED 1 they are 0x10 instead.
  for (const Case& c : {Case{{}, 0, {}}, Case{1, 0, 0x30}, Case{1, 1, 0x10}}) {
    SCOPED_TRACE(testing::Message() << "reverse " << c.Reverse);
    Plug(kExampleVendor, kExampleProduct);
    if (c.Need) Store(u"NeedMuteLED", *c.Need, 1);
    Store(u"ReverseMuteLED", c.Reverse, 1);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    const size_t before = OutputReports().size();
    CUSBUnit* unit = nullptr;
    ASSERT_EQ(Hal()->GetUsbUnitById(13, &unit), STATUS_SUCCESS);
    auto* output = dynamic_cast<CJQ7J17OutputFeatureUnit*>(unit);
    ASSERT_NE(output, nullptr);
    ASSERT_EQ(output->SetOnOffValue(1, 0, 1), STATUS_SUCCESS);
    // Exactly one more output report when the LED is driven; none when it is not.
    EXPECT_EQ(OutputReports().size(), before + (c.LedBits ? 1 : 0));
    if (c.LedBits) {
      EXPECT_EQ(Hal()->CachedRegister(1) & 0x30, *c.LedBits);
    }
    device.reset();
  }
}

// Which class each descriptor unit gets, by unit id and by device; the loopback and record
// classes go by vendor and product whatever the revision.
TEST_F(Chip7J17Units, EachUnitIdGetsItsClassOnEachDevice) {
  struct Case {
    uint16_t Vendor;
    uint16_t Product;
    bool LedLoopback;
    bool SoftRecord;
  };
  // Plug's default register 8 keeps every case away from the revision. The classes checked must
  // still follow vendor and product alone.
  for (const Case& c : {Case{kExampleVendor, kExampleProduct, false, false}, Case{0x1E7D, 0x3750, true, false},
                        Case{0x0D8C, 0x0053, false, true}, Case{0x28DA, 0x268E, false, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.Vendor << ":" << c.Product);
    Plug(c.Vendor, c.Product);  // another revision keeps every unit of the layout
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    const auto unit = [&](ULONG id) {
      CUSBUnit* found = nullptr;
      EXPECT_EQ(Hal()->GetUsbUnitById(id, &found), STATUS_SUCCESS) << id;
      return found;
    };
    EXPECT_NE(dynamic_cast<CJQ7J17OutputTerminalUnit*>(unit(3)), nullptr);
    EXPECT_EQ(dynamic_cast<CJQ7J17OutputTerminalUnit*>(unit(7)), nullptr);  // the recording terminal
    // On 0x28DA:0x268E, units 10, 16 and 11 are left unchecked.
    const bool lineAndSpdif = c.Vendor != 0x28DA;  // its rule takes both inputs away
    if (lineAndSpdif) {
      EXPECT_NE(dynamic_cast<CJQ7J17SelectorUnit*>(unit(10)), nullptr);
    }
    for (ULONG id : {1u, 4u}) EXPECT_NE(dynamic_cast<CJQ7J17InputTerminalUnit*>(unit(id)), nullptr) << id;
    EXPECT_NE(dynamic_cast<CJQ7J17OutputFeatureUnit*>(unit(13)), nullptr);
    if (lineAndSpdif) {
      EXPECT_NE(dynamic_cast<CJQ7J17MixFeatureUnit*>(unit(16)), nullptr);
    }
    EXPECT_NE(dynamic_cast<CJQ7J17LoopbackFeatureUnit*>(unit(9)), nullptr);
    if (lineAndSpdif) {
      // Unit 11 is always a loopback unit, but the LED loopback kind only on 0x1E7D:0x3750.
      EXPECT_EQ(dynamic_cast<CJQ7J17LedLoopbackFeatureUnit*>(unit(11)) != nullptr, c.LedLoopback);
      EXPECT_NE(dynamic_cast<CJQ7J17LoopbackFeatureUnit*>(unit(11)), nullptr);
    }
    EXPECT_NE(dynamic_cast<CJQ7J17RecordFeatureUnit*>(unit(8)), nullptr);
    // Unit 8 is always a record unit. It is the soft kind only on 0x0D8C:0x0053, and the LED kind
    // only on 0x28DA.
    EXPECT_EQ(dynamic_cast<CJQ7J17SoftRecordFeatureUnit*>(unit(8)) != nullptr, c.SoftRecord);
    EXPECT_EQ(dynamic_cast<CJQ7J17LedRecordFeatureUnit*>(unit(8)) != nullptr, c.Vendor == 0x28DA);
    device.reset();
  }
}

// The software mutes: each silences only under its own condition, and the soft one never asks
// the device.
TEST_F(Chip7J17Units, SoftwareMutesSilenceOnlyWhereTheChipCannot) {
  // The device that gets the soft record unit, with register 8 off the revision.
  Plug(0x0D8C, 0x0053, kRevision9, 0x01);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  // The typed null pointer only carries the unit type to search for. The HAL's units are scanned
  // by index, the first one of that type is returned, and null is returned if none matches.
  const auto find = [&](auto* none) {
    using Unit = std::remove_pointer_t<decltype(none)>;
    for (ULONG i = 0; i < device->Hal()->GetUnitCount(); ++i) {
      UnitInterface* unit = nullptr;
      EXPECT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
      if (auto* match = dynamic_cast<Unit*>(unit)) return match;
    }
    return static_cast<Unit*>(nullptr);
  };
  auto* spdif = find(static_cast<CJQ7J17SpdifMuteUnit*>(nullptr));
  auto* selected = find(static_cast<CJQ7J17SpdifSelectorMuteUnit*>(nullptr));
  auto* soft = find(static_cast<CJQ7J17SoftMuteUnit*>(nullptr));
  ASSERT_NE(spdif, nullptr);
  ASSERT_NE(selected, nullptr);
  ASSERT_NE(soft, nullptr);
  const WAVEFORMATEXTENSIBLE format = coretest::Pcm(2, 48000, 16);
  // Eight frames of 0.5 on both channels; the last frame of each shows whether the unit zeroed the
  // block.
  const auto silenced = [&](DspUnitInterface* unit) {
    std::vector<float> left(8, 0.5f);
    std::vector<float> right(8, 0.5f);
    float* channels[] = {left.data(), right.data()};
    EXPECT_EQ(unit->Process(&format, channels, 8), STATUS_SUCCESS);
    return left[7] == 0.0f && right[7] == 0.0f;
  };

  // Muting the soft unit must not add a single request to the device log, yet it silences the
  // stream.
  const size_t deviceRequests = device->Device().Log().size();
  ASSERT_EQ(soft->SetOnOffValue(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(device->Device().Log().size(), deviceRequests);
  EXPECT_TRUE(silenced(soft));

  ASSERT_EQ(spdif->SetOnOffValue(0, 1), STATUS_SUCCESS);
  EXPECT_FALSE(silenced(spdif));  // the speaker output: the device mutes
  // After the terminal type changes to 3, the mute set again silences the stream itself.
  spdif->NotifyTypeChange(3, nullptr);
  ASSERT_EQ(spdif->SetOnOffValue(0, 1), STATUS_SUCCESS);
  EXPECT_TRUE(silenced(spdif));

  // With mute on, the selector mute silences only while input 3 is selected, not input 1.
  ASSERT_EQ(selected->SetOnOffValue(0, 1), STATUS_SUCCESS);
  selected->SetSelectedInput(1);
  EXPECT_FALSE(silenced(selected));
  selected->SetSelectedInput(3);
  EXPECT_TRUE(silenced(selected));
}

// Nothing about the input terminals' jacks is asked of the device, so none is reported.
TEST_F(Chip7J17Units, InputTerminalsAskForNoJacks) {
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  // No request may use bmRequestType 0xC1, a vendor request from the device to the host addressed
  // to an interface.
  EXPECT_EQ(device->Device().CountRequests([](const testbed::SetupPacket& s) { return s.requestType == 0xC1; }), 0u);
  auto* microphone = Face<TerminalInterface>(4, IID_TerminalInterface);
  ULONG jacks = 1;
  ASSERT_EQ(microphone->GetJackCount(&jacks, 0), STATUS_SUCCESS);
  EXPECT_EQ(jacks, 0u);
  JackDescriptionRecord record = {};
  // With zero jacks, even one record's worth of buffer is refused as an invalid parameter.
  EXPECT_EQ(microphone->GetJackDescription(sizeof(record), &record, 0), STATUS_INVALID_PARAMETER);
}

// The output volume also scales the stream in software, but only on the S/PDIF output.
TEST_F(Chip7J17Units, SpdifGainScalesTheStreamOnTheDigitalOutputOnly) {
  Plug(kExampleVendor, kExampleProduct);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  CJQ7J17SpdifGainUnit* gain = nullptr;
  for (ULONG i = 0; i < device->Hal()->GetUnitCount() && gain == nullptr; ++i) {
    UnitInterface* unit = nullptr;
    ASSERT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
    gain = dynamic_cast<CJQ7J17SpdifGainUnit*>(unit);
  }
  ASSERT_NE(gain, nullptr);
  // On the speaker output the gain is set but leaves the stream at 1.0.
  ASSERT_EQ(gain->SetVolumeValue(0, -6 * kDb), STATUS_SUCCESS);
  const WAVEFORMATEXTENSIBLE format = coretest::Pcm(2, 48000, 16);
  const auto processed = [&]() {
    std::vector<float> left(4, 1.0f);
    std::vector<float> right(4, 1.0f);
    float* channels[] = {left.data(), right.data()};
    EXPECT_EQ(gain->Process(&format, channels, 4), STATUS_SUCCESS);
    return std::pair(left[3], right[3]);
  };
  EXPECT_EQ(processed(), std::pair(1.0f, 1.0f));
  gain->NotifyTypeChange(3, nullptr);
  // After the change to type 3, -6 dB on the left gives 10^(-6/20), about 0.5012. The right
  // channel must match its own stored volume, converted the same way from 1/65536 dB steps.
  ASSERT_EQ(gain->SetVolumeValue(0, -6 * kDb), STATUS_SUCCESS);
  LONG right = 0;
  ASSERT_EQ(gain->GetVolumeValue(1, &right), STATUS_SUCCESS);
  const auto [l, r] = processed();
  EXPECT_NEAR(l, 0.5012f, 1e-4);
  EXPECT_NEAR(r, std::pow(10.0, right / (20.0 * kDb)), 1e-4);
}

// The LED switch of the LED-record device sets the chip's LED bits and keeps only what the
// chip took.
TEST_F(Chip7J17Units, LedSwitchSetsTheChipsLedBits) {
  // The LED-record device at the default register 8 still has its LED switch unit.
  Plug(0x28DA, 0x268E);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  CJQ7J17LedSwitchUnit* led = nullptr;
  for (ULONG i = 0; i < device->Hal()->GetUnitCount() && led == nullptr; ++i) {
    UnitInterface* unit = nullptr;
    ASSERT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
    led = dynamic_cast<CJQ7J17LedSwitchUnit*>(unit);
  }
  ASSERT_NE(led, nullptr);
  EXPECT_EQ(led->GetUnitType(), 22u);
  // On leaves register 1's bits 0x30 at 0x10, and off leaves them at 0x30. Channel 1 is refused
  // because the switch has only channel 0.
  ASSERT_EQ(led->SetOnOffValue(0, 1), STATUS_SUCCESS);
  EXPECT_EQ(Hal()->CachedRegister(1) & 0x30, 0x10);
  ASSERT_EQ(led->SetOnOffValue(0, 0), STATUS_SUCCESS);
  EXPECT_EQ(Hal()->CachedRegister(1) & 0x30, 0x30);
  EXPECT_EQ(led->SetOnOffValue(1, 1), STATUS_INVALID_PARAMETER);

  // With SET_REPORT stalled, switching on fails. The switch still reports 0, the last state the
  // chip took.
  device->Device().Script({testbed::UsbDeviceModel::Matches({0x21, 0x09, 0x0200, 3, 4}),
                           testbed::RequestScript::Action::Stall});
  EXPECT_FALSE(NT_SUCCESS(led->SetOnOffValue(0, 1)));
  UCHAR value = 1;
  ASSERT_EQ(led->GetOnOffValue(0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0);
}

TEST(Chip7J17ChannelSwap, ExchangesTheLastTwoPairsOfSevenOneOnly) {
  // Made without a HAL. Process rearranges the channel pointers, not the samples, so the checks
  // compare addresses.
  auto swap = coretest::Make<CJQ7J17ChannelSwapUnit>(nullptr);
  float buffers[8][4] = {};
  for (USHORT channels : {USHORT(6), USHORT(8)}) {
    SCOPED_TRACE(channels);
    float* pointers[8];
    // Pointers are reset to the buffers on each pass, so the 8-channel pass starts from the plain
    // order. There, pointers 4 and 5 trade places with 6 and 7. With 6 channels nothing moves, and
    // pointer 0 never does.
    for (int c = 0; c < 8; ++c) pointers[c] = buffers[c];
    const WAVEFORMATEXTENSIBLE format = coretest::Pcm(channels, 48000, 16);
    ASSERT_EQ(swap->Process(&format, pointers, 4), STATUS_SUCCESS);
    const bool swapped = channels == 8;
    EXPECT_EQ(pointers[4], swapped ? buffers[6] : buffers[4]);
    EXPECT_EQ(pointers[5], swapped ? buffers[7] : buffers[5]);
    EXPECT_EQ(pointers[6], swapped ? buffers[4] : buffers[6]);
    EXPECT_EQ(pointers[7], swapped ? buffers[5] : buffers[7]);
    EXPECT_EQ(pointers[0], buffers[0]);
  }
}

}  // namespace units

}  // namespace
