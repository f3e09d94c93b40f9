/*
 * Checks the testbed's JSON device files and the USB device model built from them. ParseDeviceFile
 * returns either a file or an error text, and the tests require that text to name what is wrong.
 * The model answers control requests from the file's descriptors, strings and listed controls,
 * cutting each answer to the setup's length. Scripts, added handlers and a request log sit on top
 * of those answers, and a device that has gone stays gone.
 */
#include <gtest/gtest.h>

#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "ExampleDeviceFiles.h"

namespace {

using testbed::ControlStatus;
using testbed::RequestScript;
using testbed::SetupPacket;
using testbed::UsbDeviceModel;

// A minimal high-speed device with two strings and two listed controls: one answers two bytes and
// one stalls.
constexpr const char* kMinimalDevice = R"({
  "name": "test",
  "speed": "high",
  "device_descriptor": "12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 00 01",
  "configuration_descriptor": "09 02 1b 00 01 01 00 80 32 09 04 00 00 00 01 01 00 00 09 04 00 01 00 01 01 00 00",
  "strings": { "1": "Maker", "2": "Headset \u00e9" },
  "controls": [
    { "setup": "c0 01 00 00 00 00 02 00", "data": "ab cd" },
    { "setup": "40 02 00 00 00 00 00 00", "stall": true }
  ]
})";

// Dereferences the parse result directly, so it relies on kMinimalDevice parsing.
UsbDeviceModel Model() { return UsbDeviceModel(*testbed::ParseDeviceFile(kMinimalDevice).file); }

// Builds a standard GET_DESCRIPTOR setup: device-to-host, request 6, the descriptor type in the
// high byte of wValue and the index in the low byte, with the language in wIndex.
SetupPacket GetDescriptor(uint8_t type, uint8_t index, uint16_t length, uint16_t language = 0) {
  return {0x80, 0x06, static_cast<uint16_t>(type << 8 | index), language, length};
}

TEST(DeviceFile, RejectsMalformedFilesNamingTheProblem) {
  struct Case {
    const char* json;
    const char* mentions;
  };
  const Case cases[] = {
      {"{", "not valid JSON"},
      {"[]", "JSON object"},
      {R"({"configuration_descriptor": "09 02"})", "device_descriptor"},
      {R"({"device_descriptor": "12 01", "configuration_descriptor": "09 02"})", "18 bytes"},
      {R"({"device_descriptor": "12 01 0", "configuration_descriptor": ""})", "hex"},
      {R"({"device_descriptor": "zz", "configuration_descriptor": ""})", "hex"},
      {R"({"speed": "super", "device_descriptor": "", "configuration_descriptor": ""})", "speed"},
      {R"({"device_descriptor": "12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 00 01",
           "configuration_descriptor": "", "strings": {"0": "x"}})", "1 to 255"},
      {R"({"device_descriptor": "12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 00 01",
           "configuration_descriptor": "", "controls": [{"setup": "00 01"}]})", "8 bytes"},
      {R"({"device_descriptor": "12 01 00 02 00 00 00 40 34 12 78 56 00 01 01 02 00 01",
           "configuration_descriptor": "", "controls": [{"setup": "00 01 00 00 00 00 00 00"}]})", "\"data\""},
  };
  // Each malformed text must yield no file and an error containing the expected fragment, so the
  // wording of the messages is part of what is tested.
  for (const Case& c : cases) {
    const auto result = testbed::ParseDeviceFile(c.json);
    EXPECT_FALSE(result.file) << c.json;
    EXPECT_NE(result.error.find(c.mentions), std::string::npos) << result.error;
  }
}

TEST(DeviceFile, HexMayBeWrittenWithOrWithoutBlanks) {
  EXPECT_EQ(testbed::ParseHexBytes("0a0B 0c"), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C}));
  // A byte's two hex digits may not be split by a blank, while blanks between bytes are optional.
  EXPECT_FALSE(testbed::ParseHexBytes("0 a"));
}

// Text from a driver's property may hold a surrogate without its other half; it is written as
// U+FFFD, so a report that carries it is always valid UTF-8.
TEST(DeviceFile, Utf8TextOfUtf16ReplacesAnUnpairedSurrogate) {
  // U+1F3A7 arrives as a surrogate pair and must come out as one four-byte sequence. The unpaired
  // high surrogate at the end and the unpaired low surrogate at the start each become EF BF BD.
  EXPECT_EQ(testbed::Utf16ToUtf8(u"A\U0001F3A7"), "A\xF0\x9F\x8E\xA7");
  EXPECT_EQ(testbed::Utf16ToUtf8(std::u16string(u"A") + char16_t(0xD800)), "A\xEF\xBF\xBD");
  EXPECT_EQ(testbed::Utf16ToUtf8(std::u16string(1, char16_t(0xDC00)) + u"B"), "\xEF\xBF\xBD" "B");
}

TEST(DeviceModel, AnswersStandardDescriptorRequestsCutToTheRequestedLength) {
  UsbDeviceModel model = Model();
  EXPECT_EQ(model.VendorId(), 0x1234);
  EXPECT_EQ(model.ProductId(), 0x5678);
  EXPECT_TRUE(model.HighSpeed());
  struct Case {
    SetupPacket setup;
    ControlStatus status;
    std::vector<uint8_t> answer;
  };
  // Worked lengths: string 1, Maker, is 2 + 5×2 = 12 bytes. String 2 is 9 characters, so its
  // header says 20 even when only 4 bytes are asked for. Configuration index 1 and string 9 do not
  // exist and stall, as does the class request 0xA1 0x81 when no handler has been added.
  const Case cases[] = {
      {GetDescriptor(1, 0, 8), ControlStatus::Ok, {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40}},
      {GetDescriptor(2, 0, 4), ControlStatus::Ok, {0x09, 0x02, 0x1B, 0x00}},
      {GetDescriptor(2, 1, 9), ControlStatus::Stall, {}},
      {GetDescriptor(3, 0, 255), ControlStatus::Ok, {0x04, 0x03, 0x09, 0x04}},
      {GetDescriptor(3, 1, 255, 0x0409), ControlStatus::Ok, {12, 3, 'M', 0, 'a', 0, 'k', 0, 'e', 0, 'r', 0}},
      {GetDescriptor(3, 2, 4, 0x0409), ControlStatus::Ok, {20, 3, 'H', 0}},
      {GetDescriptor(3, 9, 255, 0x0409), ControlStatus::Stall, {}},
      {{0xC0, 0x01, 0, 0, 2}, ControlStatus::Ok, {0xAB, 0xCD}},
      {{0x40, 0x02, 0, 0, 0}, ControlStatus::Stall, {}},
      {{0xA1, 0x81, 0x0100, 0x0200, 2}, ControlStatus::Stall, {}},
  };
  for (const Case& c : cases) {
    // The buffer is as long as wLength; trimming it to the transferred count makes the comparison
    // check the cut.
    std::vector<uint8_t> buffer(c.setup.length);
    const auto result = model.Request(c.setup, buffer);
    EXPECT_EQ(result.status, c.status) << int(c.setup.request) << " " << c.setup.value;
    buffer.resize(result.transferred);
    EXPECT_EQ(buffer, c.answer) << int(c.setup.request) << " " << c.setup.value;
  }
}

TEST(DeviceModel, KeepsConfigurationAndAlternateSettingsItDeclares) {
  UsbDeviceModel model = Model();
  // SET_CONFIGURATION with value 1 is accepted. Value 2 stalls, and the configuration stays 1.
  EXPECT_EQ(model.Request({0x00, 0x09, 1, 0, 0}, {}).status, ControlStatus::Ok);
  EXPECT_EQ(model.Configuration(), 1);
  EXPECT_EQ(model.Request({0x00, 0x09, 2, 0, 0}, {}).status, ControlStatus::Stall);
  // SET_INTERFACE selects alternate 1 of interface 0. Alternate 2 stalls and leaves setting 1 in
  // place.
  EXPECT_EQ(model.Request({0x01, 0x0B, 1, 0, 0}, {}).status, ControlStatus::Ok);
  EXPECT_EQ(model.AlternateSetting(0), 1);
  EXPECT_EQ(model.Request({0x01, 0x0B, 2, 0, 0}, {}).status, ControlStatus::Stall);
  EXPECT_EQ(model.AlternateSetting(0), 1);
}

TEST(DeviceModel, ScriptsOverrideAnswersForTheirCountAndEveryRequestIsLogged) {
  UsbDeviceModel model = Model();
  // The stall is limited to one use. The delay and answer scripts for type 3 have count -1, and
  // both act on the same request.
  model.Script({UsbDeviceModel::GetDescriptor(1), RequestScript::Action::Stall, {}, 0, 1});
  model.Script({UsbDeviceModel::GetDescriptor(3), RequestScript::Action::Delay, {}, 250, -1});
  model.Script({UsbDeviceModel::GetDescriptor(3), RequestScript::Action::Answer, {2, 3}, 0, -1});
  std::vector<uint8_t> buffer(18);
  EXPECT_EQ(model.Request(GetDescriptor(1, 0, 18), buffer).status, ControlStatus::Stall);
  EXPECT_EQ(model.Request(GetDescriptor(1, 0, 18), buffer).status, ControlStatus::Ok) << "the stall was once";
  // Both type-3 scripts apply: the reply takes 250 ms and carries the scripted two bytes.
  const auto delayed = model.Request(GetDescriptor(3, 1, 18), buffer);
  EXPECT_EQ(delayed.delayMs, 250u);
  EXPECT_EQ(delayed.transferred, 2u);
  // Three requests were made, two of them for the device descriptor. The log also keeps the ones a
  // script answered.
  EXPECT_EQ(model.CountRequests(UsbDeviceModel::GetDescriptor(1)), 2u);
  EXPECT_EQ(model.Log().size(), 3u);

  // A single Gone script on any request marks the device gone, and ClearScripts afterwards does
  // not bring it back.
  model.Script({UsbDeviceModel::AnyRequest(), RequestScript::Action::Gone, {}, 0, 1});
  EXPECT_EQ(model.Request(GetDescriptor(1, 0, 18), buffer).status, ControlStatus::Gone);
  model.ClearScripts();
  EXPECT_EQ(model.Request(GetDescriptor(1, 0, 18), buffer).status, ControlStatus::Gone) << "gone stays gone";
  EXPECT_TRUE(model.Gone());
}

TEST(DeviceModel, ClassAndVendorRequestsReachAddedHandlers) {
  UsbDeviceModel model = Model();
  model.AddRequestHandler([](const SetupPacket& setup, std::span<uint8_t> data) -> std::optional<testbed::ControlResult> {
    // The handler declines anything that is not type 1, or has an empty buffer, by returning
    // nullopt.
    if (setup.Type() != 1 || data.empty()) return std::nullopt;
    data[0] = 0x5A;
    return testbed::ControlResult{ControlStatus::Ok, 1, 0};
  });
  std::vector<uint8_t> buffer(2);
  // The same class request stalled when no handler was added; here the handler's one byte is the
  // answer.
  const auto result = model.Request({0xA1, 0x81, 0x0100, 0x0200, 2}, buffer);
  EXPECT_EQ(result.status, ControlStatus::Ok);
  EXPECT_EQ(result.transferred, 1u);
  EXPECT_EQ(buffer[0], 0x5A);
}

TEST(DeviceModel, ExampleHeadsetsLoad) {
  for (const char* file : {"uac1-headset.json", "uac2-headset.json"}) {
    const auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(file));
    ASSERT_TRUE(loaded.file) << loaded.error;
    const auto& c = loaded.file->configurationDescriptor;
    ASSERT_GE(c.size(), 9u);
    // wTotalLength, bytes 2 and 3 read little-endian, must equal the size of the whole
    // configuration descriptor.
    EXPECT_EQ(c[2] | c[3] << 8, static_cast<int>(c.size())) << file << ": wTotalLength covers the descriptor";
    // Each descriptor starts with its own length. Stopping at a length below 2 avoids looping on a
    // zero, and the walk must land exactly on the end: lengths 9, 9 and 9 reach 27.
    size_t walked = 0;
    while (walked + 2 <= c.size() && c[walked] >= 2) walked += c[walked];
    EXPECT_EQ(walked, c.size()) << file << ": every descriptor length adds up";
  }
}

}  // namespace
