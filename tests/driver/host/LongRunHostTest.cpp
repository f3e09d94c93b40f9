// A run far longer than what any buffer of driver-host could hold is judged and written whole:
// the recording past 64 MiB of audio is compared to the last byte and the file holds every one.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "DriverHostRun.h"
#include "ks/WavFile.h"

namespace {

using host_test::Report;
using host_test::TempPath;
using nlohmann::json;

// 200 s of the float headset's mono 96 kHz capture: 76.8 MB, past the 64 MiB driver-host once
// kept, on the virtual clock so it takes seconds.
TEST(DriverHostLongRun, RecordsPastWhatWasOnceKeptBitExactAndWhole) {
  const std::string path = TempPath("long-record.wav");
  const json report = Report("uac2-float-headset.json", "--virtual-clock --record-seconds 200 --record " + path);
  ASSERT_TRUE(report.is_object());
  const json& record = report["record"];
  EXPECT_EQ(record["status"], "0x00000000") << record;
  EXPECT_EQ(record["bit_exact"], true) << record;
  EXPECT_EQ(report["failed"], json::array());
  const uint64_t bytes = record.value("bytes", uint64_t{0});
  EXPECT_GT(bytes, uint64_t{64} << 20);
  // All but the leading silence of at most a millisecond.
  EXPECT_GE(record["frames_compared"].get<uint64_t>() + 96, record["frames_delivered"].get<uint64_t>()) << record;
  const auto written = testbed::ks::ReadWavFile(path);
  ASSERT_TRUE(written.Audio) << written.Error;
  EXPECT_EQ(written.Audio->Data.size(), bytes);
  std::remove(path.c_str());
}

}  // namespace
