/*
 * Drives the USB device adapter through the spine fixture. Each test plugs a scripted device
 * model, starts the driver and calls the object returned by Adapter() directly. Results are
 * checked against the bus counters kept per PDO, the simulated clock and the recorded HAL events.
 * Tests with several rows call TearDown and SetUp inside one body, so every row starts with a
 * newly plugged device and zeroed counters.
 */
#include <devpkey.h>

#include "SpineFixture.h"

namespace spine_test {
namespace {

using platform::usb::PortAnswer;
using testbed::RequestScript;
using testbed::SetupPacket;
using testbed::UsbDeviceModel;

// In USB, a request type of 2 in bmRequestType is the vendor type, so this predicate limits a
// script to vendor control requests such as the one ReadData sends here.
bool IsVendorRequest(const SetupPacket& setup) { return setup.Type() == 2; }

struct UsbDevice : SpineTest {
  // ASSERT inside a void helper returns only from the helper, so a caller keeps running after a
  // failed start; gtest still marks the test failed.
  void StartWithHal() { ASSERT_EQ(Start(), STATUS_SUCCESS); }
  std::u16string Property(const DEVPROPKEY& key) {
    WCHAR text[128] = {};
    ULONG required = 0;
    DEVPROPTYPE type = 0;
    if (!NT_SUCCESS(IoGetDevicePropertyData(pdo, &key, LOCALE_NEUTRAL, 0, sizeof(text) - 2, text, &required, &type))) {
      return u"<none>";
    }
    return text;
  }
  // idVendor and idProduct sit little-endian at device descriptor offsets 8 to 11. For vendor
  // 0x3F11, byte 8 becomes 0x11 and byte 9 becomes 0x3F.
  testbed::DeviceFile WithStrings(std::u16string manufacturer, std::u16string product, USHORT vendor, USHORT productId) {
    testbed::DeviceFile file = ExampleHeadset();
    file.strings[1] = std::move(manufacturer);
    file.strings[2] = std::move(product);
    file.deviceDescriptor[8] = static_cast<uint8_t>(vendor);
    file.deviceDescriptor[9] = static_cast<uint8_t>(vendor >> 8);
    file.deviceDescriptor[10] = static_cast<uint8_t>(productId);
    file.deviceDescriptor[11] = static_cast<uint8_t>(productId >> 8);
    return file;
  }
};

TEST_F(UsbDevice, SynchronousUrbWaitsAtMost500MsThenCancels) {
  StartWithHal();
  struct Case {
    uint32_t delayMs;
    NTSTATUS status;
    LONGLONG elapsedMs;
  };
  // One delay inside the limit and one beyond it. A 200 ms delay completes after 200 ms. A 1000 ms
  // delay is cancelled once 500 ms have passed and leaves length at 0.
  for (const Case& c : {Case{200, STATUS_SUCCESS, 200}, Case{1000, STATUS_CANCELLED, 500}}) {
    // Scripts are cleared each round so entries left from the first case cannot answer the second
    // case's request.
    model->ClearScripts();
    model->Script({IsVendorRequest, RequestScript::Action::Delay, {}, c.delayMs, 1});
    model->Script({IsVendorRequest, RequestScript::Action::Answer, {1, 2, 3, 4}, 0, 1});
    UCHAR data[4] = {};
    ULONG length = sizeof(data);
    const LONGLONG before = platform::Now();
    EXPECT_EQ(Adapter()->ReadData(data, &length, 0x01, 0x0000), c.status) << c.delayMs;
    // Now() counts 100-nanosecond ticks, so dividing by 10000 gives milliseconds of simulated
    // time.
    EXPECT_EQ((platform::Now() - before) / 10000, c.elapsedMs) << c.delayMs;
    if (!NT_SUCCESS(c.status)) {
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST_F(UsbDevice, DeviceThatIsGoneFailsLaterUrbsWithoutReachingTheBus) {
  StartWithHal();
  model->Unplug();
  UCHAR data[2] = {};
  ULONG length = sizeof(data);
  EXPECT_EQ(Adapter()->ReadData(data, &length, 0x01, 0), STATUS_DEVICE_NOT_CONNECTED);
  // The URB count taken after the first failed read is the baseline for the next read.
  const ULONG urbs = platform::usb::Counters(pdo).urbs;
  length = sizeof(data);
  // A later read fails with the generic status and the URB counter does not move, so the adapter
  // refuses it without sending anything to the bus.
  EXPECT_EQ(Adapter()->ReadData(data, &length, 0x01, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(platform::usb::Counters(pdo).urbs, urbs);
}

TEST_F(UsbDevice, PortCheckResetsARecoveredPortAndCyclesALostOne) {
  struct Case {
    std::vector<PortAnswer> answers;
    bool resetFails;
    BOOLEAN gone;
    ULONG resets;
    ULONG cycles;
    LONGLONG elapsedMs;
  };
  // Port answers are consumed in order. A first Connected needs nothing, and Disconnected or
  // Failure means the device is gone at once. After a first NoSuchDevice the adapter waits 100 ms
  // and queries again. A second Connected is followed by one reset, a second Disconnected means
  // gone, and a second NoSuchDevice sends one cycle request and reports gone.
  const Case cases[] = {
      {{PortAnswer::Connected}, false, FALSE, 0, 0, 0},
      {{PortAnswer::Disconnected}, false, TRUE, 0, 0, 0},
      {{PortAnswer::Failure}, false, TRUE, 0, 0, 0},
      {{PortAnswer::NoSuchDevice, PortAnswer::Connected}, false, FALSE, 1, 0, 100},
      // A reset that reached the bus has reinitialised the device even when it reports failure.
      {{PortAnswer::NoSuchDevice, PortAnswer::Connected}, true, FALSE, 1, 0, 100},
      {{PortAnswer::NoSuchDevice, PortAnswer::Disconnected}, false, TRUE, 0, 0, 100},
      {{PortAnswer::NoSuchDevice, PortAnswer::NoSuchDevice}, false, TRUE, 0, 1, 100},
  };
  for (const Case& c : cases) {
    // Restarting the fixture gives each case fresh port scripts, a fresh reset-failure flag and
    // zeroed bus counters.
    TearDown();
    SetUp();
    StartWithHal();
    for (PortAnswer answer : c.answers) platform::usb::ScriptPortStatus(pdo, answer);
    platform::usb::FailPortReset(pdo, c.resetFails);
    // Clearing the events after the start leaves only the HAL power events caused by the port
    // check.
    Events().clear();
    const LONGLONG before = platform::Now();
    EXPECT_EQ(Adapter()->ResetPortIfNeeded(), c.gone);
    EXPECT_EQ((platform::Now() - before) / 10000, c.elapsedMs);
    const auto counters = platform::usb::Counters(pdo);
    EXPECT_EQ(counters.portResets, c.resets);
    EXPECT_EQ(counters.portCycles, c.cycles);
    if (c.resets > 0) {
      EXPECT_EQ(Events(), (std::vector<std::string>{"hal:power:D3", "hal:power:D0"})) << "the HAL is taken through D3";
    }
  }
}

// Both calls report success, but only the first cycle request reaches the bus.
TEST_F(UsbDevice, CyclingTwiceSendsOneCycleRequest) {
  StartWithHal();
  EXPECT_TRUE(Adapter()->CyclePort());
  EXPECT_TRUE(Adapter()->CyclePort());
  EXPECT_EQ(platform::usb::Counters(pdo).portCycles, 1u);
}

TEST_F(UsbDevice, ProductAndManufacturerStringsBecomeDeviceProperties) {
  struct Case {
    std::u16string manufacturer;
    std::u16string product;
    USHORT vendor;
    USHORT productId;
    std::u16string friendlyName;
    std::u16string manufacturerProperty;
  };
  const std::u16string longName(60, u'x');
  // The rows cover these rules. Trailing spaces are trimmed from the product name, and names are
  // cut to 50 UTF-16 units. 0x0D8C:0x0100 publishes no manufacturer, while 0x0D8C:0x0068 does. In
  // the last row only the lone high surrogate becomes U+FFFD, and the valid pair after it stays
  // whole.
  const Case cases[] = {
      {u"Korvel", u"Headset  ", 0x3F11, 0x0A01, u"Headset", u"Korvel"},
      {u"Maker", u"Quiet", 0x0D8C, 0x0100, u"Quiet", u"<none>"},
      {u"Maker", u"Loud", 0x0D8C, 0x0068, u"Loud", u"Maker"},
      {u"Maker", longName, 0x3F11, 0x0A01, std::u16string(50, u'x'), u"Maker"},
      // The cut at 50 units keeps a surrogate pair whole or drops it whole; a surrogate that
      // came without its other half is published as U+FFFD.
      {u"Maker", std::u16string(49, u'x') + u"\U0001F3A7", 0x3F11, 0x0A01, std::u16string(49, u'x'), u"Maker"},
      {u"Maker", std::u16string(48, u'x') + u"\U0001F3A7", 0x3F11, 0x0A01, std::u16string(48, u'x') + u"\U0001F3A7",
       u"Maker"},
      {std::u16string(u"A") + char16_t(0xD800), std::u16string(u"B") + char16_t(0xDC00) + u"C", 0x3F11, 0x0A01,
       u"B\uFFFDC", u"A\uFFFD"},
      {std::u16string(1, char16_t(0xDBFF)) + char16_t(0xD800) + char16_t(0xDC00), u"Quiet", 0x3F11, 0x0A01, u"Quiet",
       u"\uFFFD\U00010000"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    UseDevice(WithStrings(c.manufacturer, c.product, c.vendor, c.productId));
    StartWithHal();
    EXPECT_EQ(Property(DEVPKEY_Device_FriendlyName), c.friendlyName);
    EXPECT_EQ(Property(DEVPKEY_Device_Manufacturer), c.manufacturerProperty);
  }
}

TEST_F(UsbDevice, StringLongerThanTheBytesReceivedIsNotUsed) {
  Plug();
  // bLength claims 40 bytes, but only 8 arrive.
  model->Script({UsbDeviceModel::GetDescriptor(3, 2), RequestScript::Action::Answer,
                 {40, 3, 'A', 0, 'B', 0, 'C', 0}, 0, -1});
  StartWithHal();
  EXPECT_EQ(Property(DEVPKEY_Device_FriendlyName), u"<none>");
  EXPECT_EQ(Property(DEVPKEY_Device_Manufacturer), u"Korvel Audio");
}

TEST_F(UsbDevice, ConfigurationDescriptorIsCheckedAgainstWhatArrives) {
  struct Case {
    std::vector<uint8_t> header;  // the 9-byte answer to the first read
    NTSTATUS status;
  };
  // A total length smaller than the 9-byte header and an answer of only 2 bytes must each fail the
  // start.
  const Case cases[] = {
      {{9, 2, 8, 0, 3, 1, 0, 0x80, 50}, STATUS_UNSUCCESSFUL},  // wTotalLength below 9
      {{9, 2}, STATUS_UNSUCCESSFUL},                          // a header cut short
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    Plug();
    model->Script({UsbDeviceModel::GetDescriptor(2), RequestScript::Action::Answer, c.header, 0, 1});
    EXPECT_EQ(Start(), c.status);
  }
}

TEST_F(UsbDevice, ConfigurationLongerThanSentIsWalkedOnlyAsFarAsItArrived) {
  Plug();
  testbed::DeviceFile file = ExampleHeadset();
  // The first read returns the example's real header with a changed total length; reads after it
  // get the model's real descriptor.
  std::vector<uint8_t> header(file.configurationDescriptor.begin(), file.configurationDescriptor.begin() + 9);
  header[2] = 0x00;  // wTotalLength 0x1000: far more than the device sends
  header[3] = 0x10;
  model->Script({UsbDeviceModel::GetDescriptor(2), RequestScript::Action::Answer, header, 0, 1});
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  // The stored descriptor's wTotalLength is expected to shrink to the size actually received.
  EXPECT_EQ(Adapter()->GetConfigurationDescriptor()->wTotalLength, file.configurationDescriptor.size());
}

TEST_F(UsbDevice, SelectsTheConfigurationAndKnowsTheControlInterfaceAndSpeed) {
  // The UAC2 example must start with configuration value 1 selected on the model, control
  // interface 0, high speed and IDs 0x3F11:0x0A02.
  UseDevice(ExampleHeadset("uac2-headset.json"));
  StartWithHal();
  EXPECT_EQ(model->Configuration(), 1);
  EXPECT_NE(Adapter()->GetConfigurationHandle(), nullptr);
  EXPECT_EQ(Adapter()->GetControlInterfaceNumber(), 0);
  EXPECT_TRUE(Adapter()->IsHighSpeed());
  EXPECT_EQ(Adapter()->GetVendorId(), 0x3F11);
  EXPECT_EQ(Adapter()->GetProductId(), 0x0A02);
}

// The configuration import is best effort once its reader exists: a reader that finds no pool
// for its own buffers leaves the settings as they are and the device starts.
TEST_F(UsbDevice, StartsWhenTheIniReaderCannotInitialise) {
  // Only allocations carrying this pool tag fail. The hal:probe event shows that the start went on
  // past the reader to the HAL.
  platform::FailPoolTag(MakePoolTag(" INI"));
  StartWithHal();
  EXPECT_TRUE(HasEvent("hal:probe"));
}

TEST_F(UsbDevice, DeviceWithoutAudioControlInterfaceDoesNotStart) {
  testbed::DeviceFile file = ExampleHeadset();
  // Offset 9 skips the 9-byte configuration header, and offset 6 of the first interface descriptor
  // is bInterfaceSubClass. Subclass 2 is audio streaming, not audio control, so the start fails
  // before any HAL probe.
  file.configurationDescriptor[9 + 6] = 0x02;  // the first interface is no longer audio control
  UseDevice(file);
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(HasEvent("hal:probe"));
}

TEST_F(UsbDevice, FrameNumberIsTheBusTimeOrZeroWhenTheBusCannotTell) {
  StartWithHal();
  platform::AdvanceMs(7);
  // Preset to a nonzero value so the bus-time failure case proves the adapter writes 0 rather than
  // leaving the output untouched.
  ULONG frame = 1234;
  EXPECT_EQ(Adapter()->GetCurrentFrameNumber(&frame), STATUS_SUCCESS);
  EXPECT_EQ(frame, platform::usb::CurrentFrame());
  platform::usb::FailBusTime(pdo, true);
  EXPECT_EQ(Adapter()->GetCurrentFrameNumber(&frame), STATUS_SUCCESS);
  EXPECT_EQ(frame, 0u);
}

TEST_F(UsbDevice, MissingBusInterfaceFailsStart) {
  Plug();
  platform::usb::FailBusInterface(pdo, true);
  EXPECT_EQ(Start(), STATUS_UNSUCCESSFUL);
}

TEST_F(UsbDevice, PowerChangesReachTheHalAndBalanceTheTimerResolution) {
  StartWithHal();
  // A started device holds one timer resolution request. D3 drops it to zero, the repeated D3
  // changes nothing, and D0 restores it to one.
  EXPECT_EQ(platform::TimerResolutionRequests(), 1u);
  Events().clear();
  EXPECT_EQ(pnp->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(platform::TimerResolutionRequests(), 0u);
  EXPECT_EQ(pnp->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(pnp->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(platform::TimerResolutionRequests(), 1u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"hal:power:D3", "hal:power:D0"})) << "an unchanged state is ignored";
}

}  // namespace
}  // namespace spine_test
