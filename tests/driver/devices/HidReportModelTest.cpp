// The device model's HID side and the 7J17 version request: SET_REPORT recorded in order on the
// HID interface only, GET_REPORT answered from the script of reports over the polls, the
// version bytes read one register per request, and the "hid" section's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using testbed::ControlStatus;
using Report = std::vector<uint8_t>;

// Each test builds a fresh model from this file, so HID state such as recorded or scripted reports
// never carries from one test to the next.
testbed::DeviceFile Chip7J17() { return uac1test::ExampleDeviceFile("chip-7j17-headset.json"); }

TEST(HidReportModel, RecordsOutputReportsInOrderOnItsInterfaceOnly) {
  testbed::UsbDeviceModel model(Chip7J17());
  Report first = {0x20, 0x04, 0x20, 0};
  Report second = {0x20, 0x02, 0x30, 1};
  // The setup packet is {bmRequestType, bRequest, wValue, wIndex, wLength}: 0x21 with 0x09 is a
  // class SET_REPORT to an interface, wValue 0x0200 names output report 0, and wIndex 3 names the
  // HID interface.
  EXPECT_EQ(model.Request({0x21, 0x09, 0x0200, 3, 4}, first).status, ControlStatus::Ok);
  EXPECT_EQ(model.Request({0x21, 0x09, 0x0200, 3, 4}, second).status, ControlStatus::Ok);
  Report other = {1, 2, 3, 4};
  // The same request to interface 2 stalls and is left out of the record.
  EXPECT_EQ(model.Request({0x21, 0x09, 0x0200, 2, 4}, other).status, ControlStatus::Stall);
  EXPECT_EQ(model.Hid().OutputReports(),
            (std::vector<testbed::HidReport>{{0x0200, first}, {0x0200, second}}));
}

TEST(HidReportModel, AnswersInputReportsFromItsScriptAndKeepsTheLast) {
  testbed::UsbDeviceModel model(Chip7J17());
  Report data(3);
  // 0xA1 with 0x01 is GET_REPORT, and wValue 0x0100 names input report 0; with no script yet, the
  // model answers with the report the file gives.
  ASSERT_EQ(model.Request({0xA1, 0x01, 0x0100, 3, 3}, data).status, ControlStatus::Ok);
  EXPECT_EQ(data, (Report{0x10, 0, 0}));  // the file's report
  // Each entry pairs a report with how many polls it answers, and the last entry keeps answering
  // once the others run out, even with a count of 0: five polls read 00 00 00 twice, then 10 00
  // 00, then 00 01 twice.
  model.Hid().ScriptInputReports({{{0x00, 0, 0}, 2}, {{0x10, 0, 0}, 1}, {{0x00, 0x01}, 0}});
  std::vector<Report> answers;
  for (int i = 0; i < 5; ++i) {
    Report answer(3, 0xEE);
    const auto result = model.Request({0xA1, 0x01, 0x0100, 3, 3}, answer);
    // The two-byte entry transfers only two bytes, so the answer is cut to the transferred length
    // and the 0xEE filler is dropped.
    answer.resize(result.transferred);
    answers.push_back(answer);
  }
  EXPECT_EQ(answers, (std::vector<Report>{{0, 0, 0}, {0, 0, 0}, {0x10, 0, 0}, {0, 1}, {0, 1}}));
  // The count is six, the read before scripting plus the five polls, so scripting does not reset
  // it.
  EXPECT_EQ(model.Hid().InputReportsRead(), 6u);
}

TEST(HidReportModel, VersionRequestReadsTheRegisterWIndexNames) {
  testbed::UsbDeviceModel model(Chip7J17());
  Report byte(1);
  // 0xC3 is a vendor request, device to host, to the recipient "other"; request 0x81 returns one
  // byte from the register that wIndex names, first 9 and then 8.
  ASSERT_EQ(model.Request({0xC3, 0x81, 0, 9, 1}, byte).status, ControlStatus::Ok);
  EXPECT_EQ(byte, Report{0x9F});
  ASSERT_EQ(model.Request({0xC3, 0x81, 0, 8, 1}, byte).status, ControlStatus::Ok);
  EXPECT_EQ(byte, Report{0x01});
}

TEST(HidReportModel, DeviceFileRefusesMalformedHidSections) {
  // The device has a configuration with no interfaces; each case appends the hid value and then
  // "}}" to close the chip object and the outer object.
  const std::string head =
      R"({"device_descriptor": "12 01 00 02 00 00 00 40 8c 0d 2a 03 00 01 01 02 03 01",
          "configuration_descriptor": "09 02 09 00 00 01 00 80 32", "chip": {"hid": )";
  // Each case breaks one rule: the section must be an object whose interface fits in a byte,
  // input_reports must be an array, and each entry needs a report of whole bytes and a count that
  // is not negative.
  const char* bad[] = {
      R"([])",
      R"({"input_reports": []})",
      R"({"interface": 256})",
      R"({"interface": 3, "input_reports": {}})",
      R"({"interface": 3, "input_reports": [{"times": 2}]})",
      R"({"interface": 3, "input_reports": [{"report": "1"}]})",
      R"({"interface": 3, "input_reports": [{"report": "10", "times": -1}]})",
  };
  for (const char* hid : bad) {
    SCOPED_TRACE(hid);
    const auto parsed = testbed::ParseDeviceFile(head + hid + "}}");
    EXPECT_FALSE(parsed.file);
    EXPECT_FALSE(parsed.error.empty());
  }
  // A section that names only its interface parses, so input_reports is optional.
  const auto parsed = testbed::ParseDeviceFile(head + R"({"interface": 3}})" + "}");
  ASSERT_TRUE(parsed.file) << parsed.error;
  ASSERT_TRUE(parsed.file->chip.hid);
  EXPECT_EQ(parsed.file->chip.hid->interfaceNumber, 3);
}

}  // namespace
