// The device model's audio class controls: what a descriptor declares is answered, with the
// layout of its class version; anything else stalls.
#include <gtest/gtest.h>

#include "devices/AudioControls.h"
#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "uac1/UacDescriptorBuilder.h"
#include "uac2/Uac2DescriptorBuilder.h"
#include "ExampleDeviceFiles.h"

namespace {

using testbed::AudioControls;
using testbed::ControlStatus;
using testbed::SetupPacket;
using testbed::UsbDeviceModel;
using namespace uac1test;

// Headphones behind a stereo feature unit (mute on the master, volume and bass per channel), a
// microphone behind a feature unit with the rarer controls on its master, a selector of both,
// a mixer with controls [1,1] and [2,2], and a stream with a sampling-frequency control.
std::vector<uint8_t> Uac1Device() {
  // Bit masks for feature unit controls the named constants do not cover. The control answered at
  // selector n is bit n - 1: the equalizer (bit 5) at selector 0x06, delay (bit 7) at 0x08 and
  // bass boost (bit 8) at 0x09, as the cases of the first test address them.
  constexpr uint32_t kEqualizer = 1u << 5, kDelay = 1u << 7, kBassBoost = 1u << 8;
  return UacDescriptorBuilder()
      .AcInterface(0)
      .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume | Bass, Volume | Bass}).OutputTerminal(3, 0x0302, 2)
      .InputTerminal(4, 0x0201, 1)
      .FeatureUnit(5, 4, {Mute | AutomaticGain | Loudness | kEqualizer | kDelay | kBassBoost}, 2)
      .SelectorUnit(6, {2, 5})
      .Raw({13, 0x24, 0x04, 7, 2, 2, 5, 2, 0x03, 0x00, 0, 0x90, 0})
      .OutputTerminal(8, 0x0101, 6)
      .AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100})
      .IsoEndpoint(0x01, 196, 0x81)
      .Build();
}

// Loads the UAC2 headset from its example device file and keeps only its configuration descriptor.
std::vector<uint8_t> Uac2Device() {
  auto loaded = testbed::LoadDeviceFile(ExampleDevicePath("uac2-headset.json"));
  // A failed load is reported here and yields an empty descriptor, so the test that uses it fails
  // on its answers rather than crashing.
  EXPECT_TRUE(loaded.file) << loaded.error;
  return loaded.file ? loaded.file->configurationDescriptor : std::vector<uint8_t>{};
}

// One control request with its expected outcome. A set carries its data stage in out, and a get is
// checked against answer. Answer is compared only when the status is Ok.
struct RequestCase {
  const char* what;
  SetupPacket setup;
  std::vector<uint8_t> out;  // data stage of a set
  ControlStatus status;
  std::vector<uint8_t> answer;  // what a get returns
};

// Runs one request through AudioControls::Answer and checks its status and, for a successful get,
// the bytes returned.
void Expect(AudioControls& controls, const RequestCase& c) {
  // An IN request gets a buffer of its wLength prefilled with 0xEE, so any byte the model did not
  // write shows as 0xEE. An OUT request passes the case's data stage as given, even when its size
  // differs from wLength.
  std::vector<uint8_t> data = c.setup.IsIn() ? std::vector<uint8_t>(c.setup.length, 0xEE) : c.out;
  const auto result = controls.Answer(c.setup, data);
  // An empty result means the controls did not take the request, which a host sees as a stall, so
  // both count as Stall.
  const ControlStatus status = result ? result->status : ControlStatus::Stall;
  ASSERT_EQ(status, c.status) << c.what;
  if (status == ControlStatus::Ok && c.setup.IsIn()) {
    // Only the first transferred bytes are compared. A read longer than the value, such as 8 bytes
    // for a 2-byte volume, must still return just the value.
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + result->transferred), c.answer) << c.what;
  }
}

// Little-endian bytes of hz, cut to bytes bytes: Rate(48000, 3) is {0x80, 0xBB, 0x00}, the 3-byte
// UAC1 endpoint frequency. With 4 bytes it is the UAC2 clock form.
std::vector<uint8_t> Rate(uint32_t hz, size_t bytes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(hz >> (8 * i)));
  return out;
}

// In UAC1 the high byte of wValue is the control selector and the low byte the channel, with 0 for
// the master. The high byte of wIndex is the entity and the low byte the interface, or the
// endpoint for type 0xA2. Requests 0x81 to 0x84 are GET_CUR, MIN, MAX and RES. Volumes are
// little-endian 1/256 dB: {0x00, 0xF6} is -2560, or -10 dB, and {0x00, 0xC4} is -60 dB.
TEST(AudioControls, Uac1AnswersEveryDeclaredControlAndStallsTheRest) {
  AudioControls controls(Uac1Device());
  // Bass minimum 0xD0 is -48 quarter dB, or -12 dB. The delay maximum 0x1900 is 6400/64 ms, or 100
  // ms. The equalizer answer is a 4-byte band bitmap 0x3FF of ten bands plus one byte per band: 4
  // + 10 = 14.
  const RequestCase cases[] = {
      {"volume of channel 1", {0xA1, 0x81, 0x0201, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0xF6}},
      {"volume minimum", {0xA1, 0x82, 0x0202, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0xC4}},
      {"volume maximum", {0xA1, 0x83, 0x0201, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0x00}},
      {"volume resolution", {0xA1, 0x84, 0x0201, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0x01}},
      {"a longer read gets the value only", {0xA1, 0x81, 0x0201, 0x0200, 8}, {}, ControlStatus::Ok, {0x00, 0xF6}},
      {"a shorter read is a bad length", {0xA1, 0x81, 0x0201, 0x0200, 1}, {}, ControlStatus::Stall, {}},
      {"bass minimum in quarter dB", {0xA1, 0x82, 0x0302, 0x0200, 1}, {}, ControlStatus::Ok, {0xD0}},
      {"mute of the master", {0xA1, 0x81, 0x0100, 0x0200, 1}, {}, ControlStatus::Ok, {0x00}},
      {"mute has no range", {0xA1, 0x82, 0x0100, 0x0200, 1}, {}, ControlStatus::Stall, {}},
      {"mute of a channel is not declared", {0xA1, 0x81, 0x0101, 0x0200, 1}, {}, ControlStatus::Stall, {}},
      {"volume of the master is not declared", {0xA1, 0x81, 0x0200, 0x0200, 2}, {}, ControlStatus::Stall, {}},
      {"a channel beyond the unit", {0xA1, 0x81, 0x0203, 0x0200, 2}, {}, ControlStatus::Stall, {}},
      {"an entity that does not exist", {0xA1, 0x81, 0x0201, 0x0900, 2}, {}, ControlStatus::Stall, {}},
      {"another interface", {0xA1, 0x81, 0x0201, 0x0201, 2}, {}, ControlStatus::Stall, {}},
      {"graphic equalizer: bands, then one value each", {0xA1, 0x81, 0x0600, 0x0500, 14}, {}, ControlStatus::Ok,
       {0xFF, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"delay maximum in 1/64 ms", {0xA1, 0x83, 0x0800, 0x0500, 2}, {}, ControlStatus::Ok, {0x00, 0x19}},
      {"automatic gain", {0xA1, 0x81, 0x0700, 0x0500, 1}, {}, ControlStatus::Ok, {0x00}},
      {"bass boost", {0xA1, 0x81, 0x0900, 0x0500, 1}, {}, ControlStatus::Ok, {0x00}},
      {"loudness", {0xA1, 0x81, 0x0A00, 0x0500, 1}, {}, ControlStatus::Ok, {0x00}},
      {"selector input", {0xA1, 0x81, 0x0000, 0x0600, 1}, {}, ControlStatus::Ok, {0x01}},
      {"selector maximum is its input count", {0xA1, 0x83, 0x0000, 0x0600, 1}, {}, ControlStatus::Ok, {0x02}},
      {"mixer [1,1]", {0xA1, 0x81, 0x0101, 0x0700, 2}, {}, ControlStatus::Ok, {0x00, 0x00}},
      {"mixer [2,2]", {0xA1, 0x82, 0x0202, 0x0700, 2}, {}, ControlStatus::Ok, {0x00, 0xC4}},
      {"mixer [1,2] is not programmable", {0xA1, 0x81, 0x0102, 0x0700, 2}, {}, ControlStatus::Stall, {}},
      {"sampling frequency starts at the first rate", {0xA2, 0x81, 0x0100, 0x0001, 3}, {}, ControlStatus::Ok,
       Rate(48000, 3)},
      {"sampling frequency maximum", {0xA2, 0x83, 0x0100, 0x0001, 3}, {}, ControlStatus::Ok, Rate(48000, 3)},
      {"the feedback endpoint has none", {0xA2, 0x81, 0x0100, 0x0081, 3}, {}, ControlStatus::Stall, {}},
      {"standard requests are not audio controls", {0x80, 0x06, 0x0100, 0, 18}, {}, ControlStatus::Stall, {}},
      {"vendor requests neither", {0xC1, 0x81, 0x0201, 0x0200, 2}, {}, ControlStatus::Stall, {}},
  };
  // Each case uses the same controls, though none here sets anything, so order does not matter in
  // this test.
  for (const RequestCase& c : cases) Expect(controls, c);
}

// Sets change what later gets in the same table return, so these cases must run in order against
// one AudioControls.
TEST(AudioControls, Uac1SetsAreKeptAndReadBackWithinWhatTheDescriptorsAllow) {
  AudioControls controls(Uac1Device());
  const RequestCase cases[] = {
      {"volume -1/256 dB", {0x21, 0x01, 0x0202, 0x0200, 2}, {0xFF, 0xFF}, ControlStatus::Ok, {}},
      {"read back", {0xA1, 0x81, 0x0202, 0x0200, 2}, {}, ControlStatus::Ok, {0xFF, 0xFF}},
      {"the other channel keeps its value", {0xA1, 0x81, 0x0201, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0xF6}},
      {"a set of the wrong length", {0x21, 0x01, 0x0201, 0x0200, 1}, {0x00}, ControlStatus::Stall, {}},
      {"a minimum cannot be set", {0x21, 0x02, 0x0201, 0x0200, 2}, {0x00, 0x00}, ControlStatus::Stall, {}},
      {"mute on", {0x21, 0x01, 0x0100, 0x0200, 1}, {0x01}, ControlStatus::Ok, {}},
      {"mute reads on", {0xA1, 0x81, 0x0100, 0x0200, 1}, {}, ControlStatus::Ok, {0x01}},
      {"selector input 2", {0x21, 0x01, 0x0000, 0x0600, 1}, {0x02}, ControlStatus::Ok, {}},
      {"selector input 3 does not exist", {0x21, 0x01, 0x0000, 0x0600, 1}, {0x03}, ControlStatus::Stall, {}},
      {"selector input 0 neither", {0x21, 0x01, 0x0000, 0x0600, 1}, {0x00}, ControlStatus::Stall, {}},
      {"selector keeps input 2", {0xA1, 0x81, 0x0000, 0x0600, 1}, {}, ControlStatus::Ok, {0x02}},
      {"a declared rate", {0x22, 0x01, 0x0100, 0x0001, 3}, Rate(44100, 3), ControlStatus::Ok, {}},
      {"an undeclared rate", {0x22, 0x01, 0x0100, 0x0001, 3}, Rate(32000, 3), ControlStatus::Stall, {}},
      {"the rate reads back", {0xA2, 0x81, 0x0100, 0x0001, 3}, {}, ControlStatus::Ok, Rate(44100, 3)},
  };
  for (const RequestCase& c : cases) Expect(controls, c);
  // Alternate setting 1 of streaming interface 1, whose endpoint took the 44100 set. Its rate is
  // read back through the model, not through a request.
  const auto* setting = controls.Function().Setting(1, 1);
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(controls.StreamRate(*setting), 44100u);
  // Current takes wIndex then wValue. Entity 2, volume of channel 2 holds the -1/256 dB set,
  // {0xFF, 0xFF} being -1 little-endian.
  EXPECT_EQ(controls.Current(0x0200, 0x0202), (std::vector<uint8_t>{0xFF, 0xFF}));
}

// UAC2 uses requests 0x01 (CUR) and 0x02 (RANGE). A RANGE answer is a 2-byte subrange count
// followed by min, max and resolution per subrange, each the width of the control.
TEST(AudioControls, Uac2AnswersCurrentAndRangeInItsOwnLayout) {
  AudioControls controls(Uac2Device());
  // The clock's expected RANGE answer: the count 3, then each rate in kClockRates as min = max =
  // rate with resolution 0. That is 2 + 3 × 12 = 38 bytes, the length of the whole read below. 14
  // bytes hold the count and the first subrange only.
  std::vector<uint8_t> rates = {3, 0};
  for (uint32_t rate : AudioControls::kClockRates) {
    for (uint32_t field : {rate, rate, 0u}) {
      const auto bytes = Rate(field, 4);
      rates.insert(rates.end(), bytes.begin(), bytes.end());
    }
  }
  // The volume range has one 2-byte subrange: -60 dB to 0 dB in 1/256 dB steps, 8 bytes with its
  // count. Entity 0x0A is the clock source, selector 1 its frequency and selector 2 its validity.
  const RequestCase cases[] = {
      {"volume of the master", {0xA1, 0x01, 0x0200, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0xF6}},
      {"volume range: one subrange", {0xA1, 0x02, 0x0200, 0x0200, 8}, {}, ControlStatus::Ok,
       {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}},
      {"mute of the master", {0xA1, 0x01, 0x0100, 0x0500, 1}, {}, ControlStatus::Ok, {0x00}},
      {"mute has no range", {0xA1, 0x02, 0x0100, 0x0500, 2}, {}, ControlStatus::Stall, {}},
      {"volume of channel 1 is not declared", {0xA1, 0x01, 0x0201, 0x0200, 2}, {}, ControlStatus::Stall, {}},
      {"UAC1 request codes mean nothing here", {0xA1, 0x81, 0x0200, 0x0200, 2}, {}, ControlStatus::Stall, {}},
      {"clock frequency", {0xA1, 0x01, 0x0100, 0x0A00, 4}, {}, ControlStatus::Ok, Rate(48000, 4)},
      {"clock range read in part: its count and first subrange", {0xA1, 0x02, 0x0100, 0x0A00, 14}, {},
       ControlStatus::Ok, std::vector<uint8_t>(rates.begin(), rates.begin() + 14)},
      {"clock range whole", {0xA1, 0x02, 0x0100, 0x0A00, 38}, {}, ControlStatus::Ok, rates},
      {"clock validity", {0xA1, 0x01, 0x0200, 0x0A00, 1}, {}, ControlStatus::Ok, {0x01}},
      {"validity is read-only", {0x21, 0x01, 0x0200, 0x0A00, 1}, {0x00}, ControlStatus::Stall, {}},
      {"a clock rate it offers", {0x21, 0x01, 0x0100, 0x0A00, 4}, Rate(96000, 4), ControlStatus::Ok, {}},
      {"one it does not", {0x21, 0x01, 0x0100, 0x0A00, 4}, Rate(32000, 4), ControlStatus::Stall, {}},
      {"the clock keeps 96 kHz", {0xA1, 0x01, 0x0100, 0x0A00, 4}, {}, ControlStatus::Ok, Rate(96000, 4)},
      {"a range cannot be set", {0x21, 0x02, 0x0200, 0x0200, 8}, std::vector<uint8_t>(8), ControlStatus::Stall, {}},
  };
  // A set here changes later reads, so the clock's 96 kHz set must come before its read-back case.
  for (const RequestCase& c : cases) Expect(controls, c);
  // Alternate 1 of interface 2, whose terminal takes its clock from the clock source set to 96 kHz
  // above.
  const auto* setting = controls.Function().Setting(2, 1);
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(controls.StreamRate(*setting), 96000u) << "streams follow their terminal's clock";
}

TEST(AudioControls, Uac2AccessBitsDecideWhatMayBeSet) {
  // A feature unit with a read-only volume and a programmable mute on the master, and a
  // streaming interface that declares its valid alternate settings.
  const std::vector<uint8_t> config = {
      9, 2, 73, 0, 2, 1, 0, 0x80, 50,
      9, 4, 0, 0, 0, 1, 1, 0x20, 0,
      9, 0x24, 1, 0, 2, 8, 43, 0, 0,
      8, 0x24, 10, 9, 1, 0x07, 0, 0,
      17, 0x24, 2, 1, 0x01, 0x01, 0, 9, 2, 3, 0, 0, 0, 0, 0, 0, 0,
      14, 0x24, 6, 2, 1, 0x07, 0, 0, 0, 0, 0, 0, 0, 0,
      9, 4, 1, 0, 0, 1, 2, 0x20, 0,
  };
  // The streaming alternate is appended after the base bytes.
  std::vector<uint8_t> withStreaming = config;
  const std::vector<uint8_t> alternate = {9, 4, 1, 1, 0, 1, 2, 0x20, 0,
                                          16, 0x24, 1, 1, 0x04, 1, 1, 0, 0, 0, 2, 3, 0, 0, 0, 0};
  withStreaming.insert(withStreaming.end(), alternate.begin(), alternate.end());
  // Byte 2 is the low byte of wTotalLength. It is rewritten to the grown size so the walk covers
  // the appended alternate, which works while the size stays under 256.
  withStreaming[2] = uint8_t(withStreaming.size());
  AudioControls controls(withStreaming);
  // The last case reads a streaming interface control (wIndex 0x0001). Its answer is a count byte
  // and a bitmap with bits 0 and 1 set, one bit per valid alternate.
  const RequestCase cases[] = {
      {"programmable mute", {0x21, 0x01, 0x0100, 0x0200, 1}, {0x01}, ControlStatus::Ok, {}},
      {"read-only volume reads", {0xA1, 0x01, 0x0200, 0x0200, 2}, {}, ControlStatus::Ok, {0x00, 0xF6}},
      {"read-only volume refuses a set", {0x21, 0x01, 0x0200, 0x0200, 2}, {0, 0}, ControlStatus::Stall, {}},
      {"valid alternate settings 0 and 1", {0xA1, 0x01, 0x0200, 0x0001, 5}, {}, ControlStatus::Ok, {1, 0x03}},
  };
  for (const RequestCase& c : cases) Expect(controls, c);
}

// A clock source whose RANGE answer the device file lists offers those rates, the longest
// answer of the file counting; it starts at 48 kHz when that is one of them, else at the first.
TEST(AudioControls, Uac2ClockSourceOffersTheRatesTheDeviceFileLists) {
  // Builds a device-file override for the RANGE read of clock source 10, its setup given as 8 raw
  // little-endian bytes. Its answer is cut to length as a device that was asked for length bytes
  // would have returned it.
  const auto answer = [](std::vector<uint32_t> rates, uint16_t length) {
    std::vector<uint8_t> data = {uint8_t(rates.size()), 0};
    for (uint32_t rate : rates) {
      for (uint32_t field : {rate, rate, 0u}) {
        const auto bytes = Rate(field, 4);
        data.insert(data.end(), bytes.begin(), bytes.end());
      }
    }
    // A 14-byte answer of two rates keeps only the count and the first subrange. The second case
    // relies on this to show that the longest answer in the file decides the rates offered.
    data.resize(std::min<size_t>(data.size(), length));
    return testbed::ControlOverride{{0xA1, 0x02, 0x00, 0x01, 0x00, 0x0A, uint8_t(length), 0}, false, data};
  };
  // start is the clock's first frequency, accepted a rate a set takes, refused one it stalls.
  struct Case {
    std::vector<testbed::ControlOverride> listed;
    uint32_t start;
    uint32_t accepted;
    uint32_t refused;
  };
  // Case one offers 44100 only, so it starts there and refuses 48000. In case two only the 26-byte
  // answer holds both rates, and 48000 among them is the start. Case three lists nothing and falls
  // back to the model's own rates, 48 kHz first.
  const Case cases[] = {
      {{answer({44100}, 14)}, 44100, 44100, 48000},
      {{answer({96000, 48000}, 14), answer({96000, 48000}, 26)}, 48000, 96000, 44100},
      {{}, 48000, 44100, 32000},
  };
  for (const Case& c : cases) {
    // Each case builds fresh controls, so one case's accepted set does not carry into the next
    // case's start check.
    AudioControls controls(Uac2Device(), c.listed);
    SCOPED_TRACE(c.start);
    EXPECT_EQ(controls.Current(0x0A00, 0x0100), Rate(c.start, 4));
    Expect(controls, {"a listed rate", {0x21, 0x01, 0x0100, 0x0A00, 4}, Rate(c.accepted, 4), ControlStatus::Ok, {}});
    Expect(controls, {"an unlisted one", {0x21, 0x01, 0x0100, 0x0A00, 4}, Rate(c.refused, 4), ControlStatus::Stall, {}});
  }
}

// A stereo player and a mono microphone mixed to stereo (controls [0,0], [1,1] and [2,0] of the
// six), an extension unit after the mixer, headphones behind it; terminal connectors on both ends.
std::vector<uint8_t> Uac2MixingDevice() {
  using uac2test::Uac2DescriptorBuilder;
  // Passed to both terminals as their control bitmap, making their connector control readable. The
  // microphone terminal gets none.
  constexpr uint16_t kConnectorReadable = 0x0004;
  // The mixer takes three input channels, two from the player and one from the microphone, into
  // two outputs. Bitmap 0x98 sets the bits of controls [0,0], [1,1] and [2,0], counted from the
  // top bit.
  return Uac2DescriptorBuilder()
      .ClockSource(10)
      .InputTerminal(1, 0x0101, 10, 2, kConnectorReadable)
      .InputTerminal(4, 0x0201, 10, 1)
      .Mixer(7, {1, 4}, {0x98}, 0x01 /* cluster */ | 0x04 /* underflow */)
      .Extension(8, {7}, 0x03 /* enable, programmable */ | 0x04 /* cluster */)
      .FeatureUnit(2, 8, {uac2test::kMuteVolume, 0, 0})
      .OutputTerminal(3, 0x0302, 2, 10, kConnectorReadable)
      .Streaming(1, 1, 2, {{2, 16}})
      .Build();
}

// UAC2 mixer controls are numbered input channel × 2 + output channel from zero in the low byte of
// wValue: [1,1] is 0x0103 and [2,0] is 0x0104.
TEST(AudioControls, Uac2MixerExtensionAndTerminalControlsFollowTheirBitmaps) {
  AudioControls controls(Uac2MixingDevice());
  // The 6-byte cluster answer: 2 channels, a 4-byte channel config of 0x03, and a name index of 0.
  const std::vector<uint8_t> stereo = {2, 0x03, 0, 0, 0, 0};
  const RequestCase cases[] = {
      {"mixer control [0,0]", {0xA1, 0x01, 0x0100, 0x0700, 2}, {}, ControlStatus::Ok, {0x00, 0x00}},
      {"its range", {0xA1, 0x02, 0x0100, 0x0700, 8}, {}, ControlStatus::Ok, {1, 0, 0x00, 0xC4, 0x00, 0x00, 0x00, 0x01}},
      {"control [0,1] is not programmable", {0xA1, 0x01, 0x0101, 0x0700, 2}, {}, ControlStatus::Stall, {}},
      {"control [1,1]", {0xA1, 0x01, 0x0103, 0x0700, 2}, {}, ControlStatus::Ok, {0x00, 0x00}},
      {"control [2,0], the microphone, set to -6 dB", {0x21, 0x01, 0x0104, 0x0700, 2}, {0x00, 0xFA},
       ControlStatus::Ok, {}},
      {"and read back", {0xA1, 0x01, 0x0104, 0x0700, 2}, {}, ControlStatus::Ok, {0x00, 0xFA}},
      {"control [2,1] is not programmable", {0xA1, 0x01, 0x0105, 0x0700, 2}, {}, ControlStatus::Stall, {}},
      {"the mixer's output cluster", {0xA1, 0x01, 0x0200, 0x0700, 6}, {}, ControlStatus::Ok, stereo},
      {"its underflow", {0xA1, 0x01, 0x0300, 0x0700, 1}, {}, ControlStatus::Ok, {0x00}},
      {"no overflow declared", {0xA1, 0x01, 0x0400, 0x0700, 1}, {}, ControlStatus::Stall, {}},
      {"the extension unit starts enabled", {0xA1, 0x01, 0x0100, 0x0800, 1}, {}, ControlStatus::Ok, {0x01}},
      {"and can be disabled", {0x21, 0x01, 0x0100, 0x0800, 1}, {0x00}, ControlStatus::Ok, {}},
      {"which it keeps", {0xA1, 0x01, 0x0100, 0x0800, 1}, {}, ControlStatus::Ok, {0x00}},
      {"its cluster", {0xA1, 0x01, 0x0200, 0x0800, 6}, {}, ControlStatus::Ok, stereo},
      {"no underflow declared", {0xA1, 0x01, 0x0300, 0x0800, 1}, {}, ControlStatus::Stall, {}},
      {"the player's connector", {0xA1, 0x01, 0x0200, 0x0100, 6}, {}, ControlStatus::Ok, stereo},
      {"the headphones' connector: the channels they take", {0xA1, 0x01, 0x0200, 0x0300, 6}, {}, ControlStatus::Ok,
       stereo},
      {"a connector is read-only", {0x21, 0x01, 0x0200, 0x0300, 6}, stereo, ControlStatus::Stall, {}},
      {"the microphone declares no connector", {0xA1, 0x01, 0x0200, 0x0400, 6}, {}, ControlStatus::Stall, {}},
  };
  for (const RequestCase& c : cases) Expect(controls, c);
  // The model-side SetCurrent changes a connector that a host set stalls on, as a device would
  // when its headphones are unplugged.
  EXPECT_TRUE(controls.SetCurrent(0x0300, 0x0200, std::vector<uint8_t>(6, 0))) << "the headphones unplugged";
  EXPECT_EQ(controls.Current(0x0300, 0x0200), std::vector<uint8_t>(6, 0));
}

// Each case is taken by a different source: the device file's listed answer, the request handler,
// the script and, for anything else, the model's own controls.
TEST(AudioControls, DeviceFileOverridesScriptsAndHandlersAnswerBeforeTheModel) {
  testbed::DeviceFile file;
  file.deviceDescriptor = {18, 1, 0, 2, 0, 0, 0, 64, 0x11, 0x3F, 0x10, 0x0A, 0, 1, 1, 2, 3, 1};
  file.configurationDescriptor = Uac1Device();
  // A listed answer for GET_CUR of volume channel 1 on feature unit 2, its setup in raw
  // little-endian bytes. It answers {0x00, 0xE2} where the model would answer -10 dB.
  file.controls = {{{0xA1, 0x81, 0x01, 0x02, 0x00, 0x02, 0x02, 0x00}, false, {0x00, 0xE2}}};  // volume channel 1
  testbed::UsbDeviceModel model(file);
  model.AddRequestHandler([](const SetupPacket& setup, std::span<uint8_t> data) {
    std::optional<testbed::ControlResult> none;
    // Returning an empty optional declines the request, which then goes on to the next source.
    if (setup.value != 0x0302 || data.empty()) return none;  // bass of channel 2
    data[0] = 0x10;
    return std::optional<testbed::ControlResult>({ControlStatus::Ok, 1, 0});
  });
  // The script stalls the master mute GET_CUR that the model would otherwise answer with 0.
  model.Script({UsbDeviceModel::Matches({0xA1, 0x81, 0x0100, 0x0200, 1}), testbed::RequestScript::Action::Stall});
  struct Case {
    const char* what;
    SetupPacket setup;
    ControlStatus status;
    std::vector<uint8_t> answer;
  };
  const Case cases[] = {
      {"the device file's answer", {0xA1, 0x81, 0x0201, 0x0200, 2}, ControlStatus::Ok, {0x00, 0xE2}},
      {"the handler's answer", {0xA1, 0x81, 0x0302, 0x0200, 1}, ControlStatus::Ok, {0x10}},
      {"the script's stall", {0xA1, 0x81, 0x0100, 0x0200, 1}, ControlStatus::Stall, {}},
      {"the model's own answer", {0xA1, 0x81, 0x0202, 0x0200, 2}, ControlStatus::Ok, {0x00, 0xF6}},
  };
  for (const Case& c : cases) {
    // The buffer is sized to wLength and then cut to what the source transferred before it is
    // compared.
    std::vector<uint8_t> data(c.setup.length);
    const auto result = model.Request(c.setup, data);
    ASSERT_EQ(result.status, c.status) << c.what;
    data.resize(result.transferred);
    EXPECT_EQ(data, c.answer) << c.what;
  }
}

// Count() is the number of controls declared. With the hostile unit appended after feature unit 2,
// only that unit's master mute counts, so every broken case expects 1, and entity 9 must never be
// declared.
TEST(AudioControls, HostileDescriptorsDeclareNothingTheyDoNotHoldWhole) {
  // Builds a one-channel input terminal and feature unit 2 with a master mute, followed by the raw
  // bytes of one more unit with ID 9.
  auto withUnit = [](std::initializer_list<uint8_t> unit) {
    return UacDescriptorBuilder()
        .AcInterface(0).InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute}).Raw(unit)
        .Build();
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t count;
  };
  auto cutTotal = withUnit({});
  // Made from the unit-less build, so only the total length's cut makes the walk find no units.
  cutTotal[2] = 9 + 9 + 8;  // wTotalLength ends inside the control interface's header
  const Case cases[] = {
      {"nothing", {}, 0},
      {"a configuration header alone", {9, 2, 9, 0, 0, 1, 0, 0x80, 50}, 0},
      {"wTotalLength short of the units", cutTotal, 0},
      {"a feature unit of control size 0", withUnit({7, 0x24, 6, 9, 1, 0, 0}), 1},
      {"bmaControls beyond bLength", withUnit({6, 0x24, 6, 9, 1, 2}), 1},
      {"selector sources beyond bLength", withUnit({6, 0x24, 5, 9, 5, 1}), 1},
      {"mixer sources beyond bLength", withUnit({10, 0x24, 4, 9, 5, 1, 2, 3, 4, 5}), 1},
      {"a bLength beyond the bytes that remain ends the walk", withUnit({40, 0x24, 6, 9, 1, 1, 1, 1}), 1},
      {"a bLength of 1 ends the walk", withUnit({1, 0x24, 6, 9, 1, 1, 1, 1}), 1},
  };
  for (const Case& c : cases) {
    // Each descriptor is parsed on its own. The walk must stop at the first unit it cannot hold
    // whole and keep what came before it.
    AudioControls controls(c.bytes);
    EXPECT_EQ(controls.Count(), c.count) << c.what;
    EXPECT_FALSE(controls.Declared(0x0900, 0x0100)) << c.what;
  }
}

// A UAC2 headset whose paths pass extension units: headphones from IT 1 through XU 7 and FU 2
// (mute and volume on the master, volume per channel); a microphone (IT 4, FU 5 as FU 2) through
// XU 8 and a line input (IT 12, FU 6: mute on the master) into selector 9 before streaming OT 11.
std::vector<uint8_t> Uac2PathsDevice() {
  using namespace uac2test;
  // Every terminal and unit is clocked by source 10. Selector 9 takes the line input first and the
  // microphone second, so capture hears the line input until the selector is set to 2.
  return Uac2DescriptorBuilder()
      .ClockSource(10)
      .InputTerminal(1, 0x0101, 10, 2).Extension(7, {1}).FeatureUnit(2, 7, {kMuteVolume, kVolume, kVolume})
      .OutputTerminal(3, 0x0302, 2, 10)
      .InputTerminal(4, 0x0201, 10, 2).FeatureUnit(5, 4, {kMuteVolume, kVolume, kVolume}).Extension(8, {5})
      .InputTerminal(12, 0x0603, 10, 2).FeatureUnit(6, 12, {kMute, 0, 0})
      .Selector(9, {6, 8}).OutputTerminal(11, 0x0101, 9, 10)
      .Build();
}

// A path's gain per channel in dB (none: silenced) and a control value set before reading it.
using Gains = std::vector<std::optional<double>>;
// A set applied with SetCurrent before the gains are read: the wIndex (entity in its high byte),
// the wValue, and the bytes.
struct ControlSet {
  uint16_t index, value;
  std::vector<uint8_t> bytes;
};

// A feature unit's level is its register in dB (1/256 dB steps), master and channel added; a
// mute or the silence value silences. Render walks on from its streaming input terminal, capture
// back from its streaming output terminal through the input the selector has chosen; other
// units pass the audio.
TEST(AudioControls, APathsGainsAreWhatItsFeatureUnitsControlsSay) {
  // terminal is the path's terminal ID and gains the expected dB per channel.
  struct Case {
    const char* what;
    bool uac2;
    std::vector<ControlSet> sets;
    uint8_t terminal;
    Gains gains;
  };
  // {0x00, 0xE4} is -7168/256, or -28 dB. {0x00, 0x80} is INT16_MIN, the value that silences.
  const std::vector<uint8_t> minus28Db = {0x00, 0xE4};
  const std::vector<uint8_t> zeroDb = {0x00, 0x00};
  const std::vector<uint8_t> silence = {0x00, 0x80};
  // Worked sums: UAC2 render channel 1 is master 0 + channel -10 = -10 dB. The microphone through
  // XU 8 is master -10 + channel -28 = -38 dB, and -10 + -10 = -20 dB on channel 2. UAC1 capture
  // through input 2 reaches feature unit 5, which has no volume, so 0 dB.
  const Case cases[] = {
      {"UAC1 render at the -10 dB its channels start at", false, {}, 1, {-10.0, -10.0}},
      {"UAC1 render: a channel's register is its level", false, {{0x0200, 0x0201, minus28Db}}, 1, {-28.0, -10.0}},
      {"UAC1 render: the master's mute silences both", false, {{0x0200, 0x0100, {1}}}, 1, {std::nullopt, std::nullopt}},
      {"UAC1 render: the silence value silences its channel", false, {{0x0200, 0x0202, silence}}, 1,
       {-10.0, std::nullopt}},
      {"UAC1 capture through the selector's first input", false, {}, 8, {-10.0, -10.0}},
      {"UAC1 capture through its second input, muted", false, {{0x0600, 0x0000, {2}}, {0x0500, 0x0100, {1}}}, 8,
       {std::nullopt, std::nullopt}},
      {"UAC1 capture through its second input", false, {{0x0600, 0x0000, {2}}}, 8, {0.0, 0.0}},
      {"UAC2 render through an extension unit: master and channel add", true,
       {{0x0200, 0x0200, zeroDb}, {0x0200, 0x0202, minus28Db}}, 1, {-10.0, -28.0}},
      {"UAC2 capture from the line input", true, {}, 11, {0.0, 0.0}},
      {"UAC2 capture from the line input, muted", true, {{0x0600, 0x0100, {1}}}, 11, {std::nullopt, std::nullopt}},
      {"UAC2 capture from the microphone through an extension unit", true,
       {{0x0900, 0x0100, {2}}, {0x0500, 0x0201, minus28Db}}, 11, {-38.0, -20.0}},
      {"UAC2 capture: the microphone's master mute", true, {{0x0900, 0x0100, {2}}, {0x0500, 0x0100, {1}}}, 11,
       {std::nullopt, std::nullopt}},
      {"UAC2 capture: the microphone's channel at the silence value", true,
       {{0x0900, 0x0100, {2}}, {0x0500, 0x0202, silence}}, 11, {-20.0, std::nullopt}},
  };
  for (const Case& c : cases) {
    AudioControls controls(c.uac2 ? Uac2PathsDevice() : Uac1Device());
    // SetCurrent must accept every set, or the gains would be read from the wrong state.
    for (const ControlSet& set : c.sets) ASSERT_TRUE(controls.SetCurrent(set.index, set.value, set.bytes)) << c.what;
    // The second argument is the number of channels whose gains are wanted, two in every case.
    EXPECT_EQ(controls.PathGainsDb(c.terminal, 2), c.gains) << c.what;
  }
}

// A played stream behind a feature unit meets the microphone at a unit that takes it second (a
// mixer with controls from each stream channel to the same output, or a selector), then passes
// a master feature unit 7 on to the speaker.
std::vector<uint8_t> Uac1JoinDevice(bool mixer) {
  // The stream's feature unit 2 has volume per channel at -10 dB each. Feature unit 7 has a master
  // volume at -10 dB, so the joined stream starts at -20 dB.
  UacDescriptorBuilder builder;
  builder.AcInterface(0).InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).InputTerminal(4, 0x0201, 1);
  if (mixer) {
    // A mixer taken in raw bytes, with the microphone as its first input and feature unit 2 as its
    // second. Its input channels are numbered from 1, so the stream's channels are 2 and 3:
    // control 0x0201 runs from the stream's first channel to output 1.
    builder.Raw({13, 0x24, 0x04, 6, 2, 4, 2, 2, 0x03, 0x00, 0, 0x24, 0});
  } else {
    // Input 1 is the microphone and input 2 the played stream.
    builder.SelectorUnit(6, {4, 2});
  }
  return builder.FeatureUnit(7, 6, {Mute | Volume}).OutputTerminal(3, 0x0302, 7).Build();
}

std::vector<uint8_t> Uac2JoinDevice(bool mixer) {
  using namespace uac2test;
  Uac2DescriptorBuilder builder;
  builder.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume});
  builder.InputTerminal(4, 0x0201, 10, 1);
  if (mixer) {
    // Bitmap 0x24 sets the controls for input channels 1 and 2, the stream's, to their two
    // outputs. That is indices 2 and 5 under input × 2 + output, as wValues 0x0102 and 0x0105.
    builder.Mixer(6, {4, 2}, {0x24});
  } else {
    builder.Selector(6, {4, 2});
  }
  return builder.FeatureUnit(7, 6, {kMuteVolume}).OutputTerminal(3, 0x0302, 7, 10).Build();
}

// The played stream's level is set by every unit it passes, wherever it enters them: a mixer's
// control from its channel, a selector only while set to it.
TEST(AudioControls, APlayedStreamsGainFollowsTheInputItEntersOn) {
  struct Case {
    const char* what;
    bool uac2, mixer;
    std::vector<ControlSet> sets;
    Gains gains;
  };
  // {0x00, 0xFA} is -1536/256, or -6 dB.
  const std::vector<uint8_t> minus6Db = {0x00, 0xFA};
  // UAC2 adds feature unit 2's -10 dB master to each channel's -10 dB and feature unit 7's -10 dB,
  // giving -30 dB. A mixer control at its 0 dB start adds nothing, and -6 dB on one makes -36 dB.
  // A selector left at input 1, the microphone, silences the stream.
  const Case cases[] = {
      {"UAC1 mixer: both feature units", false, true, {}, {-20.0, -20.0}},
      {"UAC1 mixer: the stream's mute", false, true, {{0x0200, 0x0100, {1}}}, {std::nullopt, std::nullopt}},
      {"UAC1 mixer: the mute behind it", false, true, {{0x0700, 0x0100, {1}}}, {std::nullopt, std::nullopt}},
      {"UAC1 mixer: its control from the stream's first channel", false, true, {{0x0600, 0x0201, minus6Db}},
       {-26.0, -20.0}},
      {"UAC1 mixer: its control from the stream's second channel", false, true, {{0x0600, 0x0302, minus6Db}},
       {-20.0, -26.0}},
      {"UAC1 selector on the microphone", false, false, {}, {std::nullopt, std::nullopt}},
      {"UAC1 selector on the stream", false, false, {{0x0600, 0x0000, {2}}}, {-20.0, -20.0}},
      {"UAC1 selector on the stream, the volume behind it", false, false,
       {{0x0600, 0x0000, {2}}, {0x0700, 0x0200, minus6Db}}, {-16.0, -16.0}},
      // UAC2 feature unit 2 has a master volume beside each channel's.
      {"UAC2 mixer: both feature units", true, true, {}, {-30.0, -30.0}},
      {"UAC2 mixer: the stream's mute", true, true, {{0x0200, 0x0100, {1}}}, {std::nullopt, std::nullopt}},
      {"UAC2 mixer: the mute behind it", true, true, {{0x0700, 0x0100, {1}}}, {std::nullopt, std::nullopt}},
      {"UAC2 mixer: its control from the stream's first channel", true, true, {{0x0600, 0x0102, minus6Db}},
       {-36.0, -30.0}},
      {"UAC2 mixer: its control from the stream's second channel", true, true, {{0x0600, 0x0105, minus6Db}},
       {-30.0, -36.0}},
      {"UAC2 selector on the microphone", true, false, {}, {std::nullopt, std::nullopt}},
      {"UAC2 selector on the stream", true, false, {{0x0600, 0x0100, {2}}}, {-30.0, -30.0}},
      {"UAC2 selector on the stream, the volume behind it", true, false,
       {{0x0600, 0x0100, {2}}, {0x0700, 0x0200, minus6Db}}, {-26.0, -26.0}},
  };
  for (const Case& c : cases) {
    AudioControls controls(c.uac2 ? Uac2JoinDevice(c.mixer) : Uac1JoinDevice(c.mixer));
    for (const ControlSet& set : c.sets) ASSERT_TRUE(controls.SetCurrent(set.index, set.value, set.bytes)) << c.what;
    // Terminal 1 is the played stream's input terminal in both joins.
    EXPECT_EQ(controls.PathGainsDb(1, 2), c.gains) << c.what;
  }
}

// A selector's SET_CUR (request 1 in both classes) moves the played stream's level at once.
TEST(AudioControls, ASelectorsSetMovesThePlayedStreamsGain) {
  for (const bool uac2 : {false, true}) {
    AudioControls controls(uac2 ? Uac2JoinDevice(false) : Uac1JoinDevice(false));
    // Sends the selector's SET_CUR as a host would, through Answer rather than SetCurrent. In UAC2
    // the selector control is wValue 0x0100, in UAC1 0x0000.
    const auto select = [&](uint8_t pin) {
      std::vector<uint8_t> data = {pin};
      const auto result = controls.Answer({0x21, 0x01, uint16_t(uac2 ? 0x0100 : 0x0000), 0x0600, 1}, data);
      return result && result->status == ControlStatus::Ok;
    };
    ASSERT_TRUE(select(2)) << uac2;
    // The stream's level once the selector takes it: every unit at its start, -20 dB in UAC1 and
    // -30 dB in UAC2.
    const double level = uac2 ? -30.0 : -20.0;
    EXPECT_EQ(controls.PathGainsDb(1, 2), (Gains{level, level})) << uac2;
    ASSERT_TRUE(select(1)) << uac2;
    // Back on input 1 the stream no longer reaches the speaker, so both channels are silenced.
    EXPECT_EQ(controls.PathGainsDb(1, 2), (Gains{std::nullopt, std::nullopt})) << uac2;
  }
}

}  // namespace
