// UAC2 render feedback arithmetic: 4-byte values with their exact counterparts, the step rule,
// and the clamp to what the render buffer holds, applied after the step rule.
#include <gtest/gtest.h>

#include <vector>

#include "uac2/Uac2StreamPacing.h"

namespace {

struct FeedbackCase {
  const char* What;
  ULONG ValueBytes;  // 4: 16.16 per packet (high speed); 3: 10.14 per frame (full speed)
  ULONG Value;       // as the device sends it
  ULONG Nominal;
  ULONG PacketsPerFrame;
  ULONG UrbLengthMs;
  ULONG Expected;
};

std::vector<uint8_t> Packets(const FeedbackCase& c, ULONG count) {
  std::vector<uint8_t> bytes;
  for (ULONG i = 0; i < count; ++i)
    for (ULONG b = 0; b < c.ValueBytes; ++b) bytes.push_back(uint8_t(c.Value >> (8 * b)));
  return bytes;
}

// 16.16 samples per packet at 8 packets per frame: rate / 8000 * 65536.
constexpr ULONG HighSpeedValue(ULONG rate) { return ULONG((ULONGLONG(rate) << 16) / 8000); }
// 10.14 samples per frame at full speed.
constexpr ULONG FullSpeedValue(ULONG rate) { return ULONG((ULONGLONG(rate) << 14) / 1000); }

const FeedbackCase kCases[] = {
    {"truncated 44.1 kHz value is replaced", 4, 0x58380, 44100, 8, 10, 44100},
    {"exact 48 kHz", 4, HighSpeedValue(48000), 48000, 8, 10, 48000},
    {"one step above nominal doubles", 4, HighSpeedValue(48050) + 1, 48000, 8, 10, 48100},
    {"one below the step is taken as it is", 4, HighSpeedValue(48049) + 1, 48000, 8, 10, 48049},
    {"one step below nominal doubles", 4, HighSpeedValue(47950) + 1, 48000, 8, 10, 47900},
    {"more than 1000 Hz away is ignored", 4, HighSpeedValue(49500), 48000, 8, 10, 12345},
    {"3-byte value at full speed", 3, 0x0B0640, 44100, 1, 10, 44100},
    {"clamped to the 450 frames of a full-speed 44.1 kHz buffer", 3, FullSpeedValue(45050) + 1, 44100, 1, 10, 45000},
    {"the step rule doubling past the buffer is clamped", 3, FullSpeedValue(44600) + 1, 44100, 1, 1, 45000},
    {"48 frames per ms at 8 packets per frame hold 45050 Hz", 4, HighSpeedValue(45050) + 1, 44100, 8, 10, 45050},
};

class Uac2Feedback : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(Uac2Feedback, GivesTheRateEstimate) {
  const FeedbackCase& c = GetParam();
  const std::vector<uint8_t> bytes = Packets(c, c.UrbLengthMs);
  Uac1FeedbackAverage average = Uac2FeedbackAverage(c.Nominal, c.PacketsPerFrame, c.ValueBytes);
  for (ULONG i = 0; i < c.UrbLengthMs; ++i) average.Add({bytes.data() + i * c.ValueBytes, c.ValueBytes});
  EXPECT_EQ(Uac2FeedbackResult(average, c.Nominal, c.UrbLengthMs, 12345), c.Expected) << c.What;
}

INSTANTIATE_TEST_SUITE_P(Values, Uac2Feedback, ::testing::ValuesIn(kCases));

TEST(Uac2Feedback, PacketsShorterThanTheirValueAreNotRead) {
  const uint8_t bytes[4] = {0x80, 0x83, 0x05, 0x00};
  Uac1FeedbackAverage average = Uac2FeedbackAverage(44100, 8, 4);
  average.Add({bytes, 3});
  EXPECT_EQ(Uac2FeedbackResult(average, 44100, 10, 777), 777u);
}

}  // namespace
