// ChannelMixer against the down-mix formulas written out channel by channel: the matrix each
// mix applies, recovered from unit impulses, and the up-mix moves and fills.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "effects/ChannelMixer.h"
#include "effects/ChannelMixer_tables.h"

namespace {

using Frame = std::array<float, 8>;
// The outputs of one frame as the formulas give them (channels 0..outputs-1, plus channel 1's
// intermediate value for the one-output mixes).
using Formula = std::function<Frame(const Frame&)>;

// Weights shared by the formulas: kC for channels 2 and 3, and kA and kB for the crossed rear
// terms of the encoded mixes.
constexpr float kC = 0.707f;
constexpr float kA = 0.871f;
constexpr float kB = 0.49f;

// Only channel 0 changes, to the mean of 0 and 1; channel 1 keeps its value. That is why
// one-output cases still check channel 1. For example, 0.8 and 0.2 give 0.5.
Frame Mono(Frame f) {
  f[0] = (f[0] + f[1]) * 0.5f;
  return f;
}

// plain picks the mixer's last argument, 1 for plain and 0 for encoded. expected gives the whole
// frame after the mix.
struct DownmixCase {
  ULONG inputs;
  ULONG outputs;
  bool plain;
  Formula expected;
};

// y starts as a copy, so channels past the two outputs are expected to keep their input.
Frame Plain82(const Frame& x) {
  Frame y = x;
  y[0] = x[0] + kC * x[2] + x[3] + x[4] + x[6];
  y[1] = x[1] + kC * x[2] + x[3] + x[5] + x[7];
  return y;
}

// Both rear pairs are weighted at half. The left takes them negated and the right positive, with
// kA and kB crossed: an impulse on input 4 gives -0.4355 left and +0.245 right.
Frame Encoded82(const Frame& x) {
  const float a = kA / 2, b = kB / 2;
  Frame y = x;
  y[0] = x[0] + kC * (x[2] + x[3]) - a * (x[4] + x[6]) - b * (x[5] + x[7]);
  y[1] = x[1] + kC * (x[2] + x[3]) + b * (x[4] + x[6]) + a * (x[5] + x[7]);
  return y;
}

// The single rear pair at full kA and kB, with channel 3 at kC like channel 2.
Frame Encoded62(const Frame& x) {
  Frame y = x;
  y[0] = x[0] + kC * (x[2] + x[3]) - kA * x[4] - kB * x[5];
  y[1] = x[1] + kC * (x[2] + x[3]) + kB * x[4] + kA * x[5];
  return y;
}

Frame Plain42(const Frame& x) {
  Frame y = x;
  y[0] = x[0] + x[2];
  y[1] = x[1] + x[3];
  return y;
}

// An impulse on input 2 gives -0.871 on the left and 0.49 on the right.
Frame Encoded42(const Frame& x) {
  Frame y = x;
  y[0] = x[0] - kA * x[2] - kB * x[3];
  y[1] = x[1] + kB * x[2] + kA * x[3];
  return y;
}

// One entry per input, output and mode combination the tests treat as a down-mix. Each one-output
// mix applies a two-output formula and then Mono, so channel 1 holds that formula's right side.
const DownmixCase kDownmixes[] = {
    {2, 1, true, [](const Frame& x) { return Mono(x); }},
    {2, 1, false, [](const Frame& x) { return Mono(x); }},
    {4, 2, true, Plain42},
    {4, 2, false, Encoded42},
    {4, 1, true, [](const Frame& x) { return Mono(Plain42(x)); }},
    {4, 1, false, [](const Frame& x) { return Mono(Encoded42(x)); }},
    {6, 2, true,
     [](const Frame& x) {
       Frame y = x;
       y[0] = x[0] + kC * x[2] + x[3] + x[4];
       y[1] = x[1] + kC * x[2] + x[3] + x[5];
       return y;
     }},
    {6, 2, false, Encoded62},
    {6, 1, true,
     [](const Frame& x) {
       Frame y = x;
       // Unlike the plain 6-to-2 mix, channel 3 enters at kC: an impulse on it gives 0.707 on both
       // sides, and their mean is 0.707.
       y[0] = x[0] + kC * (x[2] + x[3]) + x[4];
       y[1] = x[1] + kC * (x[2] + x[3]) + x[5];
       return Mono(y);
     }},
    {6, 1, false, [](const Frame& x) { return Mono(Encoded62(x)); }},
    {6, 4, true,
     [](const Frame& x) {
       Frame y = x;
       // Channels 2 and 3 fold into the front pair, and the rear pair 4, 5 moves down to outputs
       // 2, 3.
       y[0] = x[0] + kC * (x[2] + x[3]);
       y[1] = x[1] + kC * (x[2] + x[3]);
       y[2] = x[4];
       y[3] = x[5];
       return y;
     }},
    {8, 2, true, Plain82},
    {8, 2, false, Encoded82},
    {8, 1, true,
     [](const Frame& x) {
       Frame y = x;
       // Each rear channel enters its side at half weight.
       y[0] = x[0] + kC * (x[2] + x[3]) + 0.5f * (x[4] + x[6]);
       y[1] = x[1] + kC * (x[2] + x[3]) + 0.5f * (x[5] + x[7]);
       return Mono(y);
     }},
    {8, 1, false, [](const Frame& x) { return Mono(Encoded82(x)); }},
    {8, 4, true,
     [](const Frame& x) {
       Frame y = x;
       y[0] = x[0] + kC * (x[2] + x[3]);
       y[1] = x[1] + kC * (x[2] + x[3]);
       y[2] = x[4] + x[6];
       y[3] = x[5] + x[7];
       return y;
     }},
    {8, 4, false,
     [](const Frame& x) {
       Frame y = x;
       y[0] = x[0] + kC * (x[2] + x[3]);
       y[1] = x[1] + kC * (x[2] + x[3]);
       // The encoded 8-to-4 mix crosses the first rear pair with kA and kB, and adds channels 6
       // and 7 at full weight.
       y[2] = kA * x[4] + kB * x[5] + x[6];
       y[3] = kB * x[4] + kA * x[5] + x[7];
       return y;
     }},
    {8, 6, true,
     [](const Frame& x) {
       Frame y = x;
       // Only outputs 4 and 5 change, each taking the channel two places above it; outputs 0 to 3
       // keep their input.
       y[4] = x[4] + x[6];
       y[5] = x[5] + x[7];
       return y;
     }},
    {8, 6, false,
     [](const Frame& x) {
       Frame y = x;
       y[4] = kA * x[4] + kB * x[5] + x[6];
       y[5] = kB * x[4] + kA * x[5] + x[7];
       return y;
     }},
};

// Eight channels of frames samples each; channel c of frame f is value(c, f).
struct Block {
  // data owns the samples, and pointers is the per-channel array handed to ChannelMixer. A copy's
  // pointers still aim at the source's vectors, so copies are read only through data and At.
  std::vector<std::vector<float>> data;
  std::vector<float*> pointers;

  Block(ULONG frames, const std::function<float(ULONG, ULONG)>& value) : data(8, std::vector<float>(frames)) {
    for (ULONG c = 0; c < 8; ++c) {
      for (ULONG f = 0; f < frames; ++f) data[c][f] = value(c, f);
      pointers.push_back(data[c].data());
    }
  }
  // Collects one frame across all eight channels.
  Frame At(ULONG f) const {
    Frame x{};
    for (ULONG c = 0; c < 8; ++c) x[c] = data[c][f];
    return x;
  }
};

// Values step by 0.1 across [-0.8, 0.8] and repeat every 17 frames. For channel 1 at frame 2, (7 +
// 26) % 17 = 16 gives 0.8.
float Signal(ULONG c, ULONG f) { return 0.1f * static_cast<float>((c * 7 + f * 13) % 17) - 0.8f; }

TEST(ChannelMixer, DownmixMatricesRecoveredFromUnitImpulsesEqualTheFormulas) {
  for (const DownmixCase& m : kDownmixes) {
    SCOPED_TRACE(testing::Message() << m.inputs << " to " << m.outputs << (m.plain ? " plain" : " encoded"));
    // Frame k carries an impulse on input channel k; the rest of the block stays silent.
    Block block(m.inputs, [](ULONG c, ULONG f) { return c == f ? 1.0f : 0.0f; });
    // The block has as many frames as inputs, so frame k carries column k of the matrix after the
    // mix.
    ChannelMixer(block.pointers.data(), m.inputs, m.outputs, m.inputs, m.plain ? 1 : 0);
    for (ULONG k = 0; k < m.inputs; ++k) {
      Frame impulse{};
      impulse[k] = 1.0f;
      const Frame expected = m.expected(impulse);
      const Frame got = block.At(k);
      // For one output, channel 1 keeps the intermediate right sum, which Mono leaves in place.
      const ULONG checked = m.outputs == 1 ? 2 : 8;  // beyond the outputs only channel 1 matters
      for (ULONG c = 0; c < checked; ++c) EXPECT_FLOAT_EQ(got[c], expected[c]) << "input " << k << " output " << c;
    }
  }
}

TEST(ChannelMixer, DownmixesEveryFrameOfALongBlockFromItsOwnInputs) {
  // 1000 frames, so every case has to handle a trailing partial piece.
  constexpr ULONG kFrames = 1000;  // not a multiple of any internal piece
  for (const DownmixCase& m : kDownmixes) {
    SCOPED_TRACE(testing::Message() << m.inputs << " to " << m.outputs << (m.plain ? " plain" : " encoded"));
    Block block(kFrames, Signal);
    ChannelMixer(block.pointers.data(), m.inputs, m.outputs, kFrames, m.plain ? 1 : 0);
    for (ULONG f = 0; f < kFrames; ++f) {
      Frame x{};
      for (ULONG c = 0; c < 8; ++c) x[c] = Signal(c, f);
      const Frame expected = m.expected(x);
      const Frame got = block.At(f);
      for (ULONG c = 0; c < 8; ++c) ASSERT_NEAR(got[c], expected[c], 1e-5f) << "frame " << f << " channel " << c;
    }
  }
}

// The mix sums several frames at a time; at every length (across the internal pieces and the
// vector tail) and misalignment, every matrix gives the bits of one input at a time, in the
// matrix's order from zero.
TEST(ChannelMixer, DownmixesGiveTheBitsOfTheOneInputAtATimeSumAtEveryLengthAndAlignment) {
  for (ULONG k = 0; k < kDownmixMatrixCount; ++k)
    for (bool plain : {false, true}) {
      const DownmixMatrix& m = kDownmixMatrices[k];
      // Each table entry has a plain and an encoded weight array, with one row per output row and
      // one column per input.
      const float(*weights)[8] = plain ? m.plain : m.encoded;
      for (ULONG frames : {1u, 2u, 3u, 5u, 63u, 64u, 65u, 67u, 130u, 481u})
        for (ULONG misaligned = 0; misaligned < 4; ++misaligned) {
          // The amplitude grows with the channel index, so a weight applied to the wrong channel
          // changes the result.
          Block block(frames + misaligned, [](ULONG c, ULONG f) { return std::sin(0.37f * f + c) * (1.0f + c); });
          const Block before = block;
          std::vector<float*> at(8);
          // Offsets of 0 to 3 floats shift every channel's start past the vector's alignment.
          for (ULONG c = 0; c < 8; ++c) at[c] = block.pointers[c] + misaligned;
          ChannelMixer(at.data(), m.inputs, m.outputs, frames, plain ? 1 : 0);
          for (ULONG f = 0; f < frames; ++f) {
            const Frame x = before.At(f + misaligned);
            Frame y = x;
            for (ULONG r = 0; r < m.rows; ++r) {
              float sum = 0.0f;
              for (ULONG c = 0; c < m.inputs; ++c)
                if (weights[r][c] != 0.0f) sum += weights[r][c] * x[c];
              y[r] = sum;
            }
            // Matrices that fold to one output average rows 0 and 1 into channel 0, as Mono does.
            if (m.foldToMono) y[0] = (y[0] + y[1]) * 0.5f;
            const Frame got = block.At(f + misaligned);
            // memcmp demands identical bits, not just near values, so the summation order must
            // match.
            ASSERT_EQ(std::memcmp(got.data(), y.data(), sizeof(Frame)), 0)
                << m.inputs << " to " << m.outputs << (plain ? " plain" : " encoded") << ", " << frames
                << " frames, misaligned by " << misaligned << ", frame " << f;
          }
        }
    }
}

TEST(ChannelMixer, NamedDownmixCases) {
  struct Case {
    ULONG inputs, outputs, hot;
    float out0, out1;
  } const cases[] = {
      {8, 2, 6, 1.0f, 0.0f},        // side left only
      {8, 2, 2, 0.707f, 0.707f},    // centre only
      {6, 2, 3, 1.0f, 1.0f},        // LFE only
      {6, 1, 3, 0.707f, 0.707f},    // LFE to one: 0.707, channel 1 keeps the right sum
  };
  for (const Case& c : cases) {
    // One channel at 1 and the rest silent, mixed in plain mode; frame 3 is read.
    Block block(4, [&](ULONG ch, ULONG) { return ch == c.hot ? 1.0f : 0.0f; });
    ChannelMixer(block.pointers.data(), c.inputs, c.outputs, 4, 1);
    EXPECT_FLOAT_EQ(block.data[0][3], c.out0) << c.inputs << " to " << c.outputs;
    EXPECT_FLOAT_EQ(block.data[1][3], c.out1) << c.inputs << " to " << c.outputs;
  }
}

TEST(ChannelMixer, EqualCountsZeroFramesOddInputsAndFourToFiveLeaveEveryBufferUntouched) {
  struct Case {
    ULONG inputs, outputs, frames;
  } const cases[] = {{8, 8, 16}, {6, 2, 0}, {3, 2, 16}, {5, 2, 16}, {7, 2, 16}, {7, 8, 16}, {4, 5, 16}, {6, 3, 16}};
  for (const Case& c : cases) {
    Block block(16, Signal);
    // Built anew rather than copied, so its pointers are its own.
    const Block before(16, Signal);
    // Equal counts, zero frames, odd input counts and the remaining pairs listed all leave the
    // buffers unchanged.
    ChannelMixer(block.pointers.data(), c.inputs, c.outputs, c.frames, 1);
    EXPECT_EQ(block.data, before.data) << c.inputs << " to " << c.outputs << ", " << c.frames << " frames";
  }
}

TEST(ChannelMixer, UpmixesMoveTheBackPairAndFillNewChannelsWithATinyValue) {
  // The value the mixer writes into channels that had no source.
  constexpr float kFill = 1e-12f;
  struct Case {
    ULONG inputs, outputs;
    std::array<int, 8> source;  // input channel each output holds, -1 for the fill, -2 untouched
  } const cases[] = {
      {2, 6, {0, 1, -1, -1, -1, -1, -2, -2}},
      {2, 8, {0, 1, -1, -1, -1, -1, -1, -1}},
      {4, 6, {0, 1, -1, -1, 2, 3, -2, -2}},
      {4, 8, {0, 1, -1, -1, 2, 3, -1, -1}},
      {6, 8, {0, 1, 2, 3, 4, 5, -1, -1}},
  };
  for (const Case& c : cases) {
    Block block(8, Signal);
    ChannelMixer(block.pointers.data(), c.inputs, c.outputs, 8, 1);
    for (ULONG ch = 0; ch < 8; ++ch) {
      for (ULONG f = 0; f < 8; ++f) {
        const int s = c.source[ch];
        // Exact equality: moved channels keep their input bits, and filled channels hold exactly
        // kFill.
        const float expected = s == -1 ? kFill : Signal(s == -2 ? ch : static_cast<ULONG>(s), f);
        EXPECT_EQ(block.data[ch][f], expected) << c.inputs << " to " << c.outputs << " channel " << ch;
      }
    }
  }
}

}  // namespace
