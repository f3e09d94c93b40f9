// The second SDK's 944-byte device record and its status mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "service/zarn/yar_driver/device_api.h"
#include "service/zarn/yar_driver/sdk_code.h"

namespace {

using namespace korvelServe::service::zarn::yar_driver;
using Kind = DeviceApiStatus::Kind;

TEST(DeviceRecord, PrefillSetsOnlyTheListedBytes) {
  const auto record = DeviceInfoRecord::prefilled();
  // Zero everywhere but the bytes set below, so any other prefilled byte fails the memcmp.
  std::array<std::uint8_t, DeviceInfoRecord::kSize> expected{};
  for (const std::size_t offset : {8, 12, 16}) expected[offset] = 50;
  expected[36] = 0x80;  // 48000 little-endian
  expected[37] = 0xBB;
  for (const std::size_t offset : {40, 41, 42, 49, 50, 51, 52, 53, 54, 55, 56}) expected[offset] = 50;
  expected[46] = 1;
  expected[896] = 0x01;  // the SDK code, little-endian
  expected[897] = 0x4E;
  expected[898] = 0x52;
  expected[899] = 0x5A;
  EXPECT_EQ(std::memcmp(record.data(), expected.data(), expected.size()), 0);
  // Read back as a u32 at kSdkCodeOffset, which the bytes above place at 896.
  EXPECT_EQ(record.u32(DeviceInfoRecord::kSdkCodeOffset), kSdkCode);
}

TEST(DeviceRecord, FieldsReadAndWriteLittleEndianSigned) {
  DeviceInfoRecord record;
  // -2 is stored as FE FF FF FF, lowest byte first, and reads back signed.
  record.set_i32(8, -2);
  EXPECT_EQ(record.data()[8], 0xFE);
  EXPECT_EQ(record.data()[11], 0xFF);
  EXPECT_EQ(record.i32(8), -2);
  // 200 cast to a signed byte is stored as 0xC8 and reads back as -56 (200 - 256).
  record.set_i8(900, static_cast<std::int8_t>(200));
  EXPECT_EQ(record.i8(900), -56);
}

TEST(DeviceRecord, GroupBlocksStartAtTheirOffsets) {
  DeviceInfoRecord record;
  // The group blocks start at 0 for Microphone, 32 for Speaker and 900 for Eq.
  EXPECT_EQ(record.block(DevicePropertyGroup::Microphone), record.data());
  EXPECT_EQ(record.block(DevicePropertyGroup::Speaker), record.data() + 32);
  EXPECT_EQ(record.block(DevicePropertyGroup::Eq), record.data() + 900);
}

TEST(DeviceApiStatus, ResultsMapToStatusesAndTexts) {
  // 0 and 1 both mean success, and -1 to -3 have names. Every other value, positive or negative
  // and including INT32_MIN, is Unknown with its number.
  const struct { std::int32_t result; Kind kind; const char* text; } cases[] = {
      {0, Kind::Success, "Success"},        {1, Kind::Success, "Success"},
      {-1, Kind::General, "General"},       {-2, Kind::DeviceNotFound, "DeviceNotFound"},
      {-3, Kind::GetInfoFailed, "GetInfoFailed"}, {-4, Kind::Unknown, "Unknown(-4)"},
      {2, Kind::Unknown, "Unknown(2)"},     {-2147483647 - 1, Kind::Unknown, "Unknown(-2147483648)"},
  };
  for (const auto& c : cases) {
    const auto status = device_api_status_of(c.result);
    EXPECT_EQ(status.kind, c.kind) << c.result;
    EXPECT_EQ(status.text(), c.text) << c.result;
  }
}

}  // namespace
