// PCM <-> planar float conversions of the stream engine, against the primitives' rounding and
// saturation rules, for every sample size the engine converts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "CoreTestSupport.h"

namespace {

using coretest::Pcm;

// One float sample, the sample size it is converted to, and the signed integer the test expects to
// read back from the written bytes.
struct FloatToPcmCase {
  USHORT bits;
  float value;
  int64_t expected;
};

// Reads the first sample of the buffer as a signed little-endian integer. A 24-bit sample is
// assembled into the top three bytes of a 32-bit word and shifted back down so its sign extends;
// for example, FF FF FF reads as -1. Any size other than 16 or 24 is read as 32 bits.
int64_t ReadSample(const std::vector<uint8_t>& bytes, USHORT bits) {
  if (bits == 16) {
    int16_t v;
    std::memcpy(&v, bytes.data(), 2);
    return v;
  }
  if (bits == 24) return static_cast<int32_t>((bytes[0] | bytes[1] << 8 | bytes[2] << 16) << 8) >> 8;
  int32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

// Converts one mono sample. The four-byte buffer fits the widest sample and starts as 0xEE, so
// bytes the engine did not write are not zero. The pointer array has eight slots, the most
// channels the engine accepts.
std::vector<uint8_t> ToPcm(float value, USHORT bits) {
  const WAVEFORMATEXTENSIBLE format = Pcm(1, 48000, bits);
  float channel[1] = {value};
  float* channels[8] = {channel};
  float scratch[8] = {};
  std::vector<uint8_t> pcm(4, 0xEE);
  EXPECT_EQ(CStreamEngine::PlanarFloatToPcm(pcm.data(), channels, scratch, 1, format), STATUS_SUCCESS);
  return pcm;
}

TEST(PcmConversion, FloatToPcmRoundsAndSaturatesPerSampleSize) {
  // Half of one 24-bit step, that is 1/2^23 divided by two.
  const float halfStep24 = 0.5f / 8388608.0f;
  // The 16-bit cases expect truncation toward zero: 0.99 of a step gives 0 and 100.5 steps give
  // 100. The 24-bit cases expect rounding to nearest with ties to even: half a step gives 0, and
  // 1.5 and 2.5 steps both give 2. Every size saturates: 1.0 and 2.0 give the largest code, -1.5
  // the smallest, and NaN gives 0.
  const FloatToPcmCase cases[] = {
      {16, 1.0f, 32767},         {16, -1.0f, -32768},          {16, -1.5f, -32768},
      {16, -0.9f / 32768.0f, 0}, {16, 0.99f / 32768.0f, 0},    {16, 100.5f / 32768.0f, 100},
      {24, 1.0f, 8388607},       {24, -1.5f, -8388608},        {24, halfStep24, 0},
      {24, 3 * halfStep24, 2},   {24, -3 * halfStep24, -2},    {24, 5 * halfStep24, 2},
      {32, 1.0f, 2147483647},    {32, -1.5f, -2147483647 - 1}, {32, 0.5f, 1073741824},
      {32, -0.75f, -1610612736}, {16, std::nanf(""), 0},       {24, 2.0f, 8388607},
  };
  for (const FloatToPcmCase& c : cases) {
    EXPECT_EQ(ReadSample(ToPcm(c.value, c.bits), c.bits), c.expected) << c.bits << " bits, value " << c.value;
  }
}

// The expected values divide the code by 2^(bits-1). 0x8000 is -32768 and gives exactly -1.0,
// while the largest code 0x7FFF gives 32767/32768, so positive full scale is never reached.
TEST(PcmConversion, PcmToFloatScalesToFullRange) {
  struct Case {
    USHORT bits;
    std::vector<uint8_t> sample;
    float expected;
  } cases[] = {
      {16, {0x00, 0x80}, -1.0f},
      {16, {0xFF, 0x7F}, 32767.0f / 32768.0f},
      {24, {0x00, 0x00, 0x80}, -1.0f},
      {24, {0x01, 0x00, 0x00}, 1.0f / 8388608.0f},
      {24, {0xFF, 0xFF, 0xFF}, -1.0f / 8388608.0f},
      {32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
      {32, {0x00, 0x00, 0x00, 0x40}, 0.5f},
  };
  for (const Case& c : cases) {
    const WAVEFORMATEXTENSIBLE format = Pcm(1, 48000, c.bits);
    // Prefilled with 99 so that a conversion which writes nothing cannot pass.
    float channel[1] = {99.0f};
    float* channels[8] = {channel};
    float scratch[8] = {};
    ASSERT_EQ(CStreamEngine::PcmToPlanarFloat(c.sample.data(), channels, scratch, 1, format), STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(channel[0], c.expected) << c.bits << " bits";
  }
}

TEST(PcmConversion, RoundTripKeepsEverySampleOfEachSize) {
  for (USHORT bits : {8, 16, 24, 32}) {
    const WAVEFORMATEXTENSIBLE format = Pcm(2, 48000, bits);
    const ULONG frames = 512;
    std::vector<uint8_t> pcm(frames * format.Format.nBlockAlign);
    // Because 37 is odd, every 256 consecutive bytes of this pattern take all 256 values, so both
    // signs and both extremes occur in every byte position.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 37 + 11);
    if (bits == 16) pcm[0] = 0x00, pcm[1] = 0x80;  // -32768 maps to -1.0 and back
    const std::vector<uint8_t> original = pcm;
    std::vector<float> left(frames), right(frames), scratch(frames * 2);
    float* channels[8] = {left.data(), right.data()};
    ASSERT_EQ(CStreamEngine::PcmToPlanarFloat(pcm.data(), channels, scratch.data(), frames, format),
              STATUS_SUCCESS);
    if (bits == 16) {
      // Exact equality is required here: the most negative 16-bit code must map to -1.0 with no
      // rounding.
      EXPECT_EQ(left[0], -1.0f);
    }
    ASSERT_EQ(CStreamEngine::PlanarFloatToPcm(pcm.data(), channels, scratch.data(), frames, format),
              STATUS_SUCCESS);
    if (bits == 32) {
      // 32-bit samples keep 24 bits through float; the rest rounds toward zero.
      for (ULONG i = 0; i < frames * 2; ++i) {
        int32_t a, b;
        std::memcpy(&a, &original[i * 4], 4);
        std::memcpy(&b, &pcm[i * 4], 4);
        // The bound of 128 follows from float's 24-bit mantissa: near 2^31, consecutive floats are
        // 2^31 / 2^24 = 128 apart.
        EXPECT_LE(std::abs(static_cast<int64_t>(a) - b), 128) << i;
      }
    } else {
      EXPECT_EQ(pcm, original) << bits << " bits";
    }
  }
}

TEST(PcmConversion, DeinterleavesChannelsInOrder) {
  const WAVEFORMATEXTENSIBLE format = Pcm(3, 48000, 16);
  // Three channels over two interleaved frames: frame 0 holds 1, 2, 3 and frame 1 holds 4, 5, 6.
  // So b starts with 2, and a and c end with 4 and 6.
  const int16_t pcm[] = {1, 2, 3, 4, 5, 6};
  std::vector<float> a(2), b(2), c(2), scratch(6);
  float* channels[8] = {a.data(), b.data(), c.data()};
  ASSERT_EQ(CStreamEngine::PcmToPlanarFloat(pcm, channels, scratch.data(), 2, format), STATUS_SUCCESS);
  // Multiplying by 32768 undoes the 16-bit scale, giving back the integer code.
  EXPECT_FLOAT_EQ(a[1] * 32768.0f, 4.0f);
  EXPECT_FLOAT_EQ(b[0] * 32768.0f, 2.0f);
  EXPECT_FLOAT_EQ(c[1] * 32768.0f, 6.0f);
}

TEST(PcmConversion, RefusesShapesBeyondTheEngineBuffers) {
  // Every channel pointer aims at the same 4096-float buffer, and the PCM buffer covers nine
  // four-byte channels for 513 frames. Each refusal therefore comes from a check, not from a
  // buffer being too small.
  std::vector<float> buffer(4096), scratch(8 * 512 + 8);
  float* channels[9] = {};
  for (float*& c : channels) c = buffer.data();
  std::vector<uint8_t> pcm(9 * 4 * 513);
  struct Case {
    WAVEFORMATEXTENSIBLE format;
    ULONG frames;
    NTSTATUS expected;
  } cases[] = {
      {Pcm(9, 48000, 16), 1, STATUS_INVALID_PARAMETER},
      {Pcm(0, 48000, 16), 1, STATUS_INVALID_PARAMETER},
      {Pcm(2, 48000, 16), 513, STATUS_INVALID_PARAMETER},
      {Pcm(2, 48000, 20), 1, STATUS_NOT_SUPPORTED},
  };
  // Nine channels and zero channels are refused, as are 513 frames, one past 512; a 20-bit sample
  // size is not supported. Both directions must return the same status for each shape.
  for (const Case& c : cases) {
    EXPECT_EQ(CStreamEngine::PcmToPlanarFloat(pcm.data(), channels, scratch.data(), c.frames, c.format),
              c.expected);
    EXPECT_EQ(CStreamEngine::PlanarFloatToPcm(pcm.data(), channels, scratch.data(), c.frames, c.format),
              c.expected);
  }
}

}  // namespace
