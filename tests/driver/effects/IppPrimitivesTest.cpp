// The FFT and filter primitives against their definitions: the Perm spectrum equals a direct
// DFT, the inverse undoes it, a Perm product is a circular convolution, and the FIR and IIR
// filters equal direct evaluation whatever the block sizes.
#include <gtest/gtest.h>
#include <ipps.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Signal = std::vector<float>;

// Checks the FFT, filter, conversion, interleave and extreme-value primitives against direct
// reference computations. Noise supplies repeatable input: a linear congruential generator whose
// top 24 bits, divided by 2^23 and shifted down by 1, give floats in [-1, 1). Fft and IirBank hold
// library states for the length of a test. DirectConvolution and an in-place difference equation
// are the FIR and IIR references. The FrameWidth table binds each PCM width's one-call and
// separate conversions so FrameConversions can compare them. Guard values placed after the
// outputs, and changes to the MXCSR rounding bits, check that no call writes past its end or
// depends on the caller's rounding mode.
Signal Noise(size_t n, unsigned seed) {
  Signal s(n);
  unsigned x = seed;
  for (float& v : s) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
  }
  return s;
}

// Holds a transform set-up for the length of a test.
class Fft {
 public:
  // The transform length is 2^order. IPP_FFT_DIV_INV_BY_N makes the inverse divide by n, so
  // Forward followed by Inverse returns the input.
  explicit Fft(int order) { EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec_, order, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsNoErr); }
  ~Fft() { ippsFFTFree_R_32f(spec_); }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;
  // Passing nullptr as the work buffer leaves the primitive to provide its own.
  void Forward(Signal& s) const { ASSERT_EQ(ippsFFTFwd_RToPerm_32f_I(s.data(), spec_, nullptr), ippStsNoErr); }
  void Inverse(Signal& s) const { ASSERT_EQ(ippsFFTInv_PermToR_32f_I(s.data(), spec_, nullptr), ippStsNoErr); }

 private:
  IppsFFTSpec_R_32f* spec_ = nullptr;
};

TEST(IppFft, ForwardGivesTheDirectDftInPermLayoutAndInverseUndoesIt) {
  for (int order : {1, 4, 10}) {
    const size_t n = size_t{1} << order;
    const Signal x = Noise(n, 7 + order);
    std::vector<std::complex<double>> dft(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k)
      for (size_t i = 0; i < n; ++i) dft[k] += static_cast<double>(x[i]) * std::polar(1.0, -2 * M_PI * k * i / n);
    Signal perm = x;
    Fft fft(order);
    fft.Forward(perm);
    // Each bin sums n terms of magnitude up to 1, so the allowed error grows with n.
    const double tol = 1e-4 * n;
    EXPECT_NEAR(perm[0], dft[0].real(), tol);
    // In Perm layout, element 0 is the DC bin and element 1 is the real Nyquist bin; both are
    // purely real for real input. Re/im pairs for bins 1 to n/2-1 follow. For n = 16, bin 1 sits
    // in elements 2 and 3.
    EXPECT_NEAR(perm[1], dft[n / 2].real(), tol);
    for (size_t k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(perm[2 * k], dft[k].real(), tol) << k;
      EXPECT_NEAR(perm[2 * k + 1], dft[k].imag(), tol) << k;
    }
    fft.Inverse(perm);
    // The inverse includes the 1/n scaling, so the original samples come back directly.
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(perm[i], x[i], 1e-5) << order << " at " << i;
  }
}

TEST(IppFft, PermProductIsCircularConvolution) {
  constexpr int kOrder = 6;
  constexpr size_t n = 64;
  const Signal a = Noise(n, 1), b = Noise(n, 2);
  Signal fa = a, fb = b, product(n);
  Fft fft(kOrder);
  fft.Forward(fa);
  fft.Forward(fb);
  // Multiplying two Perm spectra element-wise, with the Perm pair rules, is the spectrum of their
  // circular convolution.
  ASSERT_EQ(ippsMulPerm_32f(fa.data(), fb.data(), product.data(), static_cast<int>(n)), ippStsNoErr);
  fft.Inverse(product);
  for (size_t i = 0; i < n; ++i) {
    double direct = 0;
    // (i + n - k) % n is (i - k) mod n, written so the unsigned index never goes below zero.
    for (size_t k = 0; k < n; ++k) direct += static_cast<double>(a[k]) * b[(i + n - k) % n];
    EXPECT_NEAR(product[i], direct, 1e-4) << i;
  }
}

TEST(IppFft, RefusesBadOrdersAndNullArguments) {
  // spec starts non-null so the test can see that a refused set-up writes null into it.
  IppsFFTSpec_R_32f* spec = reinterpret_cast<IppsFFTSpec_R_32f*>(1);
  EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 0, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsFftOrderErr);
  EXPECT_EQ(spec, nullptr);
  // Orders 0 and 31 fall outside the accepted range at either end.
  EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 31, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsFftOrderErr);
  EXPECT_EQ(ippsFFTFwd_RToPerm_32f_I(nullptr, nullptr, nullptr), ippStsNullPtrErr);
}

Signal DirectConvolution(const Signal& x, const Signal& h) {
  Signal y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double sum = 0;
    // k <= i makes the filter causal with zero history before the first sample, which matches a
    // freshly set-up FIR state.
    for (size_t k = 0; k < h.size() && k <= i; ++k) sum += static_cast<double>(h[k]) * x[i - k];
    y[i] = static_cast<float>(sum);
  }
  return y;
}

TEST(IppFir, EqualsDirectConvolutionForAnyBlockSizes) {
  struct Case {
    int taps;
    std::vector<int> blocks;
  } const cases[] = {{256, {512}}, {256, {1, 7, 300, 1000, 2}}, {1, {33}}, {25, {64, 3}}, {700, {128, 1500}}};
  for (const Case& c : cases) {
    const Signal h = Noise(static_cast<size_t>(c.taps), 11);
    const Signal x = Noise(4000, 12);
    IppsFIRState_32f* state = nullptr;
    ASSERT_EQ(ippsFIRInitAlloc_32f(&state, h.data(), c.taps, nullptr), ippStsNoErr);
    // y is both source and destination, so the filter must work in place.
    Signal y = x;  // in place
    for (size_t done = 0, i = 0; done < x.size(); ++i) {
      // The last block is trimmed to the samples left, so the total is exactly 4000.
      const int n = std::min<int>(c.blocks[i % c.blocks.size()], static_cast<int>(x.size() - done));
      ASSERT_EQ(ippsFIR_32f(y.data() + done, y.data() + done, n, state), ippStsNoErr);
      done += static_cast<size_t>(n);
    }
    ippsFIRFree_32f(state);
    const Signal expected = DirectConvolution(x, h);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], expected[i], 2e-4) << c.taps << " taps, sample " << i;
  }
}

TEST(IppIir, EqualsTheNormalisedDifferenceEquationAcrossBlocks) {
  // b0..b3 then a0..a3, a0 = 2 to show the normalisation.
  const float taps[8] = {0.2f, 0.4f, 0.4f, 0.2f, 2.0f, -0.6f, 0.3f, -0.05f};
  const Signal x = Noise(1000, 5);
  IppsIIRState_32f* state = nullptr;
  // Order 3 reads four b taps followed by four a taps from the array.
  ASSERT_EQ(ippsIIRInitAlloc_32f(&state, taps, 3, nullptr), ippStsNoErr);
  Signal y(x.size());
  ASSERT_EQ(ippsIIR_32f(x.data(), y.data(), 333, state), ippStsNoErr);
  // The second call starts at sample 333 and must continue from the state the first call left.
  ASSERT_EQ(ippsIIR_32f(x.data() + 333, y.data() + 333, 667, state), ippStsNoErr);
  ippsIIRFree_32f(state);
  std::vector<double> ref(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    for (int k = 0; k <= 3; ++k) {
      // Every coefficient is divided by a0 = 2. b0 = 0.2 adds 0.1·x[i], and a1 = -0.6 is
      // subtracted as -0.3·y[i-1], so it adds 0.3·y[i-1].
      if (i >= static_cast<size_t>(k)) v += taps[k] / 2.0 * x[i - k];
      if (k > 0 && i >= static_cast<size_t>(k)) v -= taps[4 + k] / 2.0 * ref[i - k];
    }
    ref[i] = v;
    ASSERT_NEAR(y[i], ref[i], 1e-4) << i;
  }
}

// Filters for the lane test: third order with a0 = 2, the two resampling low-passes, and a
// second order one (which a vector group cannot take).
struct IirSet {
  int order;
  float taps[8];
};
// The second-order set has only six used taps: b0 to b2 then a0 to a2. The last two array slots
// are zero and not read.
constexpr IirSet kIirSets[] = {
    {3, {0.2f, 0.4f, 0.4f, 0.2f, 2.0f, -0.6f, 0.3f, -0.05f}},
    {3, {1.0f / 6, 0.5f, 0.5f, 1.0f / 6, 1.0f, 0.0f, 1.0f / 3, 0.0f}},
    {3, {0.0638559f, 0.1915678f, 0.1915678f, 0.0638559f, 1.0f, -0.9657797f, 0.5826442f, -0.1060171f}},
    {2, {0.3f, 0.2f, 0.1f, 1.0f, -0.5f, 0.25f}},
};

// One state per channel, with the filter set picked by the channel and a mix in which every
// channel is third order.
class IirBank {
 public:
  IirBank(int channels, bool withSecondOrder) {
    for (int c = 0; c < channels; ++c) {
      // (c × 5 + 1) picks the set. Modulo 3 this gives sets 1, 0, 2, 1, … for channels 0, 1, 2, 3,
      // …, all third order. Modulo 4 it gives 1, 2, 3, 0, …, so channel 2 gets the second-order
      // set.
      const IirSet& set = kIirSets[(c * 5 + 1) % (withSecondOrder ? 4 : 3)];
      IppsIIRState_32f* s = nullptr;
      EXPECT_EQ(ippsIIRInitAlloc_32f(&s, set.taps, set.order, nullptr), ippStsNoErr);
      states_.push_back(s);
    }
  }
  ~IirBank() {
    for (IppsIIRState_32f* s : states_) ippsIIRFree_32f(s);
  }
  IirBank(const IirBank&) = delete;
  IirBank& operator=(const IirBank&) = delete;
  // The states come in channel order, as the array the many-channel call takes.
  IppsIIRState_32f* const* States() const { return states_.data(); }

 private:
  std::vector<IppsIIRState_32f*> states_;
};

// The many-channel call runs four or eight channels as vector lanes with a scalar tail; at every
// channel count, length, alignment and in place, and with state carried into a second call,
// each channel's bits are those of ippsIIR_32f on its own.
TEST(IppIir, ChannelsInLanesGiveEachChannelItsOwnBitsExactly) {
  constexpr int kCalls = 2;
  for (int channels = 1; channels <= 12; ++channels)
    for (int len : {1, 3, 4, 5, 7, 64, 131, 576})
      for (bool inPlace : {false, true})
        for (bool withSecondOrder : {false, true}) {
          // Two banks with identical filters. plain runs each channel alone as the reference, and
          // lanes goes through the many-channel call.
          IirBank lanes(channels, withSecondOrder), plain(channels, withSecondOrder);
          std::vector<Signal> x, got, want;
          std::vector<const float*> src;
          std::vector<float*> dst;
          for (int c = 0; c < channels; ++c) {
            // The buffer holds two calls of len samples plus room for an offset of up to 3.
            x.push_back(Noise(kCalls * len + 3, 40 + c));
            // got starts as a copy of the input, so in the in-place case the source pointers read
            // the right samples.
            got.push_back(x.back());
            want.push_back(Signal(x.back().size()));
          }
          for (int call = 0; call < kCalls; ++call) {
            src.clear();
            dst.clear();
            for (int c = 0; c < channels; ++c) {
              const int at = (c % 4) + call * len;  // a different misalignment per channel
              src.push_back(inPlace ? got[c].data() + at : x[c].data() + at);
              dst.push_back(got[c].data() + at);
              // The reference filters the same span of x into want, one channel at a time.
              ASSERT_EQ(ippsIIR_32f(x[c].data() + at, want[c].data() + at, len, plain.States()[c]), ippStsNoErr);
            }
            ASSERT_EQ(ippsIIRChannels_32f(src.data(), dst.data(), len, lanes.States(), channels), ippStsNoErr);
          }
          for (int c = 0; c < channels; ++c) {
            const int at = c % 4;
            // memcmp demands identical bits, not just close values, for both calls' spans.
            ASSERT_EQ(std::memcmp(got[c].data() + at, want[c].data() + at, sizeof(float) * kCalls * len), 0)
                << channels << " channels, length " << len << (inPlace ? ", in place" : "") << ", channel " << c;
          }
        }
}

TEST(IppIir, ChannelsRefuseANullChannelBeforeFilteringAny) {
  IirBank bank(8, false);
  Signal a = Noise(16, 1), b = Noise(16, 2);
  const Signal before = a;
  // Every channel points at a, except channel 5, whose source is null.
  std::vector<const float*> src(8, a.data());
  std::vector<float*> dst(8, a.data());
  src[5] = nullptr;
  EXPECT_EQ(ippsIIRChannels_32f(src.data(), dst.data(), 16, bank.States(), 8), ippStsNullPtrErr);
  // The null is found before any channel is filtered, so a, which channels 0 to 4 would have
  // written, is unchanged.
  EXPECT_EQ(a, before);
  src[5] = b.data();
  // A zero length and a zero channel count are size errors even when every pointer is valid.
  EXPECT_EQ(ippsIIRChannels_32f(src.data(), dst.data(), 0, bank.States(), 8), ippStsSizeErr);
  EXPECT_EQ(ippsIIRChannels_32f(src.data(), dst.data(), 16, bank.States(), 0), ippStsSizeErr);
  EXPECT_EQ(ippsIIRChannels_32f(nullptr, dst.data(), 16, bank.States(), 8), ippStsNullPtrErr);
  EXPECT_EQ(a, before);
}

// Packed 24-bit conversions in every length (the vector groups and the byte tail meet at
// varying places), against per-sample definitions, whatever rounding mode the caller runs in.
int32_t Nearest24(float v) {
  // v != v is true only for NaN, which maps to 0.
  if (v != v) return 0;
  // Samples are scaled by 2^23 and clamped to the 24-bit range. 1.0 gives 8388608, which clamps to
  // 8388607; -1.0 gives exactly -8388608.
  const double x = std::clamp(static_cast<double>(v) * 8388608.0, -8388608.0, 8388607.0);
  return static_cast<int32_t>(std::nearbyint(x));  // the test runs this under round-to-nearest
}

TEST(IppConvert24, PackedSamplesRoundTiesToEvenSaturateAndLeaveTheCallersMode) {
  const float step = 1.0f / 8388608.0f;
  std::vector<float> samples;
  // (i - 32) × 0.5 step walks half-LSB values from -16 to +15.5 LSB. For example, 0.5 rounds to 0
  // and 1.5 rounds to 2 under ties-to-even.
  for (int i = 0; i < 64; ++i) samples.push_back((i - 32) * 0.5f * step);  // ties on both sides
  // Full scale, values out of range, NaN and ±1e30 test saturation and the NaN rule.
  for (float v : {1.0f, -1.0f, 2.5f, -7.0f, 0.999999f, std::nanf(""), 1e30f, -1e30f}) samples.push_back(v);
  const Signal noise = Noise(200, 4);
  samples.insert(samples.end(), noise.begin(), noise.end());
  const unsigned saved = _mm_getcsr();
  // Only the two rounding-control bits, mask 0x6000, are replaced; the rest of the saved MXCSR is
  // kept.
  for (unsigned mode : {0x0000u, 0x2000u, 0x4000u, 0x6000u}) {  // nearest, down, up, toward zero
    // Lengths 1 to 40 one by one, then steps of 37 (77, 114, … 262) within the 272 samples.
    for (size_t len = 1; len <= samples.size(); len += (len < 40 ? 1 : 37)) {
      // Two extra 0xAA bytes after the 3 × len output catch any write past the end.
      std::vector<uint8_t> packed(3 * len + 2, 0xAA);
      _mm_setcsr((saved & ~0x6000u) | mode);
      ASSERT_EQ(ippsConvert_32f24s_Sfs(samples.data(), packed.data(), static_cast<int>(len), -23), ippStsNoErr);
      const unsigned after = _mm_getcsr();
      _mm_setcsr(saved);
      constexpr unsigned kStickyFlags = 0x3F;  // exception flags the conversions may raise
      // Exception flags may be set by the conversion itself, so they are masked. Every other MXCSR
      // bit must come back exactly as the caller set it.
      ASSERT_EQ(after & ~kStickyFlags, ((saved & ~0x6000u) | mode) & ~kStickyFlags) << "the caller's MXCSR comes back";
      for (size_t i = 0; i < len; ++i) {
        // The three little-endian bytes are shifted into the top 24 bits, then arithmetically
        // shifted back, which sign-extends bit 23. Bytes 00 00 80 give -8388608.
        const int32_t got = static_cast<int32_t>((packed[3 * i] | packed[3 * i + 1] << 8 | packed[3 * i + 2] << 16) << 8) >> 8;
        ASSERT_EQ(got, Nearest24(samples[i])) << "mode " << mode << " length " << len << " sample " << i;
      }
      ASSERT_EQ(packed[3 * len], 0xAA) << "nothing written past the samples";
      ASSERT_EQ(packed[3 * len + 1], 0xAA);
    }
  }
}

TEST(IppConvert24, PackedSamplesUnpackSignExtendedInEveryLength) {
  std::vector<uint8_t> bytes(3 * 100);
  unsigned x = 99;
  // Each byte is taken from bits 16 to 23 of an LCG state, so the packed samples are repeatable
  // and cover both signs.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (int len = 1; len <= 100; ++len) {
    // One extra -5 slot after len catches any write past the end.
    std::vector<float> out(static_cast<size_t>(len) + 1, -5.0f);
    ASSERT_EQ(ippsConvert_24s32f(bytes.data(), out.data(), len), ippStsNoErr);
    for (int i = 0; i < len; ++i) {
      const int32_t v = static_cast<int32_t>((bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16) << 8) >> 8;
      // The unpack is not scaled: each sample becomes the float of its signed 24-bit integer.
      ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<float>(v)) << len << " at " << i;
    }
    ASSERT_EQ(out[static_cast<size_t>(len)], -5.0f);
  }
}

TEST(IppInterleave, EveryChannelCountRoundTripsInOrder) {
  for (int channels = 1; channels <= 8; ++channels) {
    constexpr int kFrames = 37;
    const Signal interleaved = Noise(static_cast<size_t>(channels) * kFrames, 8);
    std::vector<Signal> planar(static_cast<size_t>(channels), Signal(kFrames));
    std::vector<Ipp32f*> p;
    for (Signal& s : planar) p.push_back(s.data());
    // Planar channel c, frame f must equal interleaved element f × channels + c.
    ASSERT_EQ(ippsDeinterleave_32f(interleaved.data(), channels, kFrames, p.data()), ippStsNoErr);
    for (int c = 0; c < channels; ++c)
      for (int f = 0; f < kFrames; ++f) ASSERT_EQ(planar[c][f], interleaved[f * channels + c]) << channels;
    Signal back(interleaved.size());
    std::vector<const Ipp32f*> cp(p.begin(), p.end());
    ASSERT_EQ(ippsInterleave_32f(cp.data(), channels, kFrames, back.data()), ippStsNoErr);
    EXPECT_EQ(back, interleaved) << channels;
  }
}

TEST(IppVector, DivisionByAPowerOfTwoEqualsTheQuotientBitForBit) {
  const Signal x = Noise(1000, 6);
  for (float divisor : {8388608.0f, 0.25f, -2.0f, 3.0f, 1e30f}) {
    Signal y = x;
    ASSERT_EQ(ippsDivC_32f_I(divisor, y.data(), static_cast<int>(y.size())), ippStsNoErr);
    // Each result is compared bit for bit with a plain float division by the same divisor.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i] / divisor) << divisor;
  }
}

// The float to 16-bit conversion and the extremes take four or eight values at a time; at
// every length and position they give what one value at a time gives.
TEST(IppVectorPaths, SixteenBitConversionRoundsSaturatesAndZeroesNanAtEveryLength) {
  // The pattern mixes ties (0.5, 1.5, -0.5, -2.5), values out of range (±40000, 32767.5,
  // -32768.5), NaN, and values just off a tie.
  const float pattern[] = {0.5f, 1.5f, -0.5f, -2.5f, 40000.0f, -40000.0f, NAN, 2.49f, -7.51f, 32767.5f, -32768.5f, 3.0f};
  for (int len = 1; len <= 40; ++len) {
    std::vector<float> src(len);
    // (i × 7 + len) % 12 shifts the pattern with the length, so each special value lands in vector
    // lanes and in the scalar tail.
    for (int i = 0; i < len; ++i) src[i] = pattern[(i * 7 + len) % 12];
    for (IppRoundMode rnd : {ippRndNear, ippRndZero}) {
      std::vector<Ipp16s> dst(len, 1234);
      ASSERT_EQ(ippsConvert_32f16s_Sfs(src.data(), dst.data(), len, rnd, 0), ippStsNoErr);
      for (int i = 0; i < len; ++i) {
        // The reference maps NaN to 0 and clamps to the 16-bit range, then rounds or truncates.
        // -2.5 gives -2 both ways, and 32767.5 clamps to 32767.
        const float v = std::isnan(src[i]) ? 0.0f : std::clamp(src[i], -32768.0f, 32767.0f);
        const long expected = rnd == ippRndNear ? std::lrint(v) : static_cast<long>(v);  // lrint: ties to even
        ASSERT_EQ(dst[i], expected) << "length " << len << " index " << i << " value " << src[i];
      }
    }
  }
}

// The packed 24-bit conversions and the (de)interleaving move two, four or eight samples or
// frames at a time; at every length and at every alignment of either buffer they give what
// one sample at a time gives, and write nothing past the end.
constexpr int kMisalignments = 4;

// Every length from 1 to 41, plus lengths around 64 and 480, and 3840.
std::vector<int> VectorPathLengths() {
  std::vector<int> lengths;
  for (int n = 1; n <= 41; ++n) lengths.push_back(n);
  for (int n : {63, 64, 65, 479, 480, 3840}) lengths.push_back(n);
  return lengths;
}

// Sign-extends three little-endian bytes into an int32, as the 24-bit tests above do.
int32_t Packed24At(const uint8_t* p) { return static_cast<int32_t>((p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8; }

TEST(IppVectorPaths, PackedSamplesConvertAtEveryLengthAndAlignment) {
  const Signal noise = Noise(3840, 12);
  for (int len : VectorPathLengths()) {
    for (int at = 0; at < kMisalignments; ++at) {
      // Starting at offset at shifts both buffers off alignment; the 2 trailing 0xAA bytes are
      // guards.
      std::vector<uint8_t> packed(3 * len + at + 2, 0xAA);
      std::vector<float> floats(len + at + 1, -5.0f);
      std::copy_n(noise.begin(), len, floats.begin() + at);
      // 1.5 is above full scale, so the first sample must saturate to 8388607.
      floats[at] = 1.5f;  // saturates
      ASSERT_EQ(ippsConvert_32f24s_Sfs(floats.data() + at, packed.data() + at, len, -23), ippStsNoErr);
      for (int i = 0; i < len; ++i)
        ASSERT_EQ(Packed24At(&packed[at + 3 * i]), Nearest24(floats[at + i])) << len << " at " << at << " sample " << i;
      ASSERT_EQ(packed[at + 3 * len], 0xAA) << "nothing written past the samples, length " << len;
      ASSERT_EQ(packed[at + 3 * len + 1], 0xAA);

      std::vector<float> back(len + at + 1, -5.0f);
      // The bytes just written are unpacked again, and must give each sample's signed integer as a
      // float.
      ASSERT_EQ(ippsConvert_24s32f(packed.data() + at, back.data() + at, len), ippStsNoErr);
      for (int i = 0; i < len; ++i)
        ASSERT_EQ(back[at + i], static_cast<float>(Packed24At(&packed[at + 3 * i]))) << len << " at " << at;
      ASSERT_EQ(back[at + len], -5.0f) << "nothing written past the samples, length " << len;
    }
  }
}

TEST(IppVectorPaths, InterleavingMovesEveryChannelCountAtEveryLengthAndAlignment) {
  constexpr float kGuard = -7.0f;
  for (int channels = 1; channels <= 8; ++channels) {
    for (int frames : VectorPathLengths()) {
      if (frames > 480) continue;  // the engine's blocks are at most 480 frames
      for (int at = 0; at < kMisalignments; ++at) {
        const Signal interleaved = Noise(static_cast<size_t>(channels) * frames + at, 13);
        // Each planar buffer has at leading slots for misalignment and a kGuard slot after the
        // last frame.
        std::vector<Signal> planar(channels, Signal(frames + at + 1, kGuard));
        std::vector<Ipp32f*> p;
        for (Signal& s : planar) p.push_back(s.data() + at);
        ASSERT_EQ(ippsDeinterleave_32f(interleaved.data() + at, channels, frames, p.data()), ippStsNoErr);
        for (int c = 0; c < channels; ++c) {
          for (int f = 0; f < frames; ++f)
            ASSERT_EQ(p[c][f], interleaved[at + f * channels + c]) << channels << " x " << frames << " at " << at;
          ASSERT_EQ(p[c][frames], kGuard) << channels << " x " << frames;
        }
        Signal back(interleaved.size() + 1, kGuard);
        std::vector<const Ipp32f*> cp(p.begin(), p.end());
        // The interleave writes back at the same misalignment, and must leave the one trailing
        // guard alone.
        ASSERT_EQ(ippsInterleave_32f(cp.data(), channels, frames, back.data() + at), ippStsNoErr);
        ASSERT_TRUE(std::equal(interleaved.begin() + at, interleaved.end(), back.begin() + at))
            << channels << " x " << frames << " at " << at;
        ASSERT_EQ(back.back(), kGuard) << channels << " x " << frames;
      }
    }
  }
}

// The one-call frame conversions of each PCM width against the separate calls they stand for:
// the width's conversion to float (for 24 bits, then the divide by 2^23), deinterleave; and
// interleave, the width's conversion back.
struct FrameWidth {
  const char* name;
  int bytes;
  int alignment;    // of a sample, which the PCM buffer's misalignments keep
  int scaleFactor;  // to float; back it is the negative
  IppRoundMode rnd;
  // The four function pointers share one signature per role, so widths whose library calls differ
  // can go through the same test body.
  IppStatus (*deinterleave)(const uint8_t*, int, int, Ipp32f**, int, Ipp32f*);
  IppStatus (*interleave)(const Ipp32f**, int, int, uint8_t*, IppRoundMode, int, Ipp32f*);
  IppStatus (*widen)(const uint8_t*, Ipp32f*, int, int);
  IppStatus (*narrow)(const Ipp32f*, uint8_t*, int, IppRoundMode, int);
};

// Lets gtest print a FrameWidth by its name in failure messages.
void PrintTo(const FrameWidth& width, std::ostream* out) { *out << width.name; }

// The calls of each width with the table's signatures.
IppStatus Deinterleave16(const uint8_t* s, int c, int f, Ipp32f** d, int sf, Ipp32f* b) {
  return ippsDeinterleave_16s32f_Sfs(reinterpret_cast<const Ipp16s*>(s), c, f, d, sf, b);
}
IppStatus Interleave16(const Ipp32f** s, int c, int f, uint8_t* d, IppRoundMode r, int sf, Ipp32f* b) {
  return ippsInterleave_32f16s_Sfs(s, c, f, reinterpret_cast<Ipp16s*>(d), r, sf, b);
}
IppStatus Widen16(const uint8_t* s, Ipp32f* d, int n, int sf) {
  return ippsConvert_16s32f_Sfs(reinterpret_cast<const Ipp16s*>(s), d, n, sf);
}
IppStatus Narrow16(const Ipp32f* s, uint8_t* d, int n, IppRoundMode r, int sf) {
  return ippsConvert_32f16s_Sfs(s, reinterpret_cast<Ipp16s*>(d), n, r, sf);
}
// The 24-bit interleave takes no rounding mode, so the wrapper drops that argument.
IppStatus Interleave24(const Ipp32f** s, int c, int f, uint8_t* d, IppRoundMode, int sf, Ipp32f* b) {
  return ippsInterleave_32f24s_Sfs(s, c, f, d, sf, b);
}
// The scale factor is ignored. Instead the unpacked integers are divided by 2^23, which is the
// separate-call form of the 24-bit widening.
IppStatus Widen24(const uint8_t* s, Ipp32f* d, int n, int) {
  const IppStatus status = ippsConvert_24s32f(s, d, n);
  return status == ippStsNoErr ? ippsDivC_32f_I(8388608.0f, d, n) : status;
}
IppStatus Narrow24(const Ipp32f* s, uint8_t* d, int n, IppRoundMode, int sf) {
  return ippsConvert_32f24s_Sfs(s, d, n, sf);
}
IppStatus Deinterleave32(const uint8_t* s, int c, int f, Ipp32f** d, int sf, Ipp32f* b) {
  return ippsDeinterleave_32s32f_Sfs(reinterpret_cast<const Ipp32s*>(s), c, f, d, sf, b);
}
IppStatus Interleave32(const Ipp32f** s, int c, int f, uint8_t* d, IppRoundMode r, int sf, Ipp32f* b) {
  return ippsInterleave_32f32s_Sfs(s, c, f, reinterpret_cast<Ipp32s*>(d), r, sf, b);
}
IppStatus Widen32(const uint8_t* s, Ipp32f* d, int n, int sf) {
  return ippsConvert_32s32f_Sfs(reinterpret_cast<const Ipp32s*>(s), d, n, sf);
}
IppStatus Narrow32(const Ipp32f* s, uint8_t* d, int n, IppRoundMode r, int sf) {
  return ippsConvert_32f32s_Sfs(s, reinterpret_cast<Ipp32s*>(d), n, r, sf);
}

// Scale factors of 15, 23 and 31 map full scale to ±1.0. 16-bit runs under both rounding modes.
// The 24-bit sample alignment is 1 because its samples are packed bytes.
const FrameWidth kFrameWidths[] = {
    {"Sixteen", 2, 2, 15, ippRndZero, Deinterleave16, Interleave16, Widen16, Narrow16},
    {"SixteenToNearest", 2, 2, 15, ippRndNear, Deinterleave16, Interleave16, Widen16, Narrow16},
    {"TwentyFour", 3, 1, 23, ippRndNear, ippsDeinterleave_24s32f_Sfs, Interleave24, Widen24, Narrow24},
    {"ThirtyTwo", 4, 4, 31, ippRndZero, Deinterleave32, Interleave32, Widen32, Narrow32},
};

class FrameConversions : public testing::TestWithParam<FrameWidth> {};

// For every channel count, the kernels' lengths and alignments, out-of-range values, ties and
// NaN included, they give the bits of the separate calls and write nothing past the frames,
// whatever rounding mode the caller runs in.
TEST_P(FrameConversions, MoveFramesToChannelsAndBackAsTheSeparateCallsDo) {
  const FrameWidth& width = GetParam();
  constexpr float kGuard = -7.0f;
  constexpr uint8_t kGuardByte = 0xAA;
  // step is one LSB as a float: 2^-15 for 16-bit, 2^-23 for 24-bit, 2^-31 for 32-bit.
  const float step = std::ldexp(1.0f, -width.scaleFactor);
  // The special values are out-of-range ±1.5, NaN, the half-LSB ties 0.5, 1.5 and -2.5 steps, and
  // exact full scale.
  const float specials[] = {1.5f, -1.5f, std::nanf(""), 0.5f * step, 1.5f * step, -2.5f * step, 1.0f, -1.0f};
  const unsigned saved = _mm_getcsr();
  for (int channels = 1; channels <= 9; ++channels) {
    for (int frames : VectorPathLengths()) {
      if (frames > 480) continue;  // the engine's blocks are at most 480 frames
      for (int at = 0; at < kMisalignments; ++at) {
        const int samples = channels * frames;
        const size_t bytes = static_cast<size_t>(width.bytes) * samples;
        // The misalignment is in whole sample alignments, so 16- and 32-bit buffers stay
        // sample-aligned. For 24-bit it is any byte offset.
        const size_t shift = static_cast<size_t>(at) * width.alignment;
        std::vector<uint8_t> packed(bytes + shift);  // exactly the frames: a read past them is the sanitizer's
        // Each channel count and frame count gets its own repeatable bytes.
        unsigned x = 17u * channels + frames;
        for (uint8_t& b : packed) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
        Signal interleaved(samples);
        // The reference path widens the whole buffer to interleaved floats here, and deinterleaves
        // them below.
        ASSERT_EQ(width.widen(packed.data() + shift, interleaved.data(), samples, width.scaleFactor), ippStsNoErr);
        std::vector<Signal> expected(channels, Signal(frames)), got(channels, Signal(frames + at + 1, kGuard));
        std::vector<Ipp32f*> e, g;
        for (int c = 0; c < channels; ++c) {
          e.push_back(expected[c].data());
          g.push_back(got[c].data() + at);
        }
        ASSERT_EQ(ippsDeinterleave_32f(interleaved.data(), channels, frames, e.data()), ippStsNoErr);
        Signal work(samples);
        // The one-call form reads the bytes directly into the misaligned channel pointers, using
        // work as scratch.
        ASSERT_EQ(width.deinterleave(packed.data() + shift, channels, frames, g.data(), width.scaleFactor, work.data()),
                  ippStsNoErr);
        for (int c = 0; c < channels; ++c) {
          ASSERT_EQ(std::memcmp(g[c], e[c], sizeof(float) * frames), 0) << channels << " x " << frames << " at " << at;
          ASSERT_EQ(g[c][frames], kGuard) << channels << " x " << frames;
        }

        // Overwrites every fifth interleaved sample: index i is channel i % channels, frame i /
        // channels. This puts special values into the data to be narrowed.
        for (int i = 0; i < samples; i += 5) g[i % channels][i / channels] = specials[i % 8];
        std::vector<const Ipp32f*> cg(g.begin(), g.end());
        ASSERT_EQ(ippsInterleave_32f(cg.data(), channels, frames, interleaved.data()), ippStsNoErr);
        std::vector<uint8_t> want(bytes), back(bytes + shift + 2, kGuardByte);
        // The reference narrows under the caller's saved mode. The one-call path below then runs
        // toward zero, so its output must not follow MXCSR.
        ASSERT_EQ(width.narrow(interleaved.data(), want.data(), samples, width.rnd, -width.scaleFactor), ippStsNoErr);
        _mm_setcsr((saved & ~0x6000u) | 0x6000u);  // toward zero
        const IppStatus status =
            width.interleave(cg.data(), channels, frames, back.data() + shift, width.rnd, -width.scaleFactor, work.data());
        _mm_setcsr(saved);
        ASSERT_EQ(status, ippStsNoErr);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), back.begin() + shift))
            << channels << " x " << frames << " at " << at;
        // The shift bytes before the output must be untouched, as must the two guards after it.
        for (size_t i = 0; i < shift; ++i) ASSERT_EQ(back[i], kGuardByte);
        ASSERT_EQ(back[shift + bytes], kGuardByte) << "nothing written past the frames, " << channels << " x " << frames;
        ASSERT_EQ(back[shift + bytes + 1], kGuardByte);
      }
    }
  }
}

// With a null work buffer, or one null channel pointer, both directions fail before writing
// anything. A zero frame count or channel count is a size error.
TEST_P(FrameConversions, RefuseANullChannelOrBufferBeforeWritingAny) {
  const FrameWidth& width = GetParam();
  const size_t bytes = static_cast<size_t>(width.bytes) * 8 * 16;
  std::vector<uint8_t> packed(bytes, 0x11);
  Signal a(16, 1.0f), b(16, 2.0f), work(8 * 16);
  std::vector<Ipp32f*> channels(8, a.data());
  std::vector<const Ipp32f*> sources(8, b.data());
  const int in = width.scaleFactor;
  const int out = -width.scaleFactor;
  EXPECT_EQ(width.deinterleave(packed.data(), 8, 16, channels.data(), in, nullptr), ippStsNullPtrErr);
  EXPECT_EQ(width.interleave(sources.data(), 8, 16, packed.data(), width.rnd, out, nullptr), ippStsNullPtrErr);
  channels[5] = nullptr;
  sources[7] = nullptr;
  EXPECT_EQ(width.deinterleave(packed.data(), 8, 16, channels.data(), in, work.data()), ippStsNullPtrErr);
  EXPECT_EQ(width.interleave(sources.data(), 8, 16, packed.data(), width.rnd, out, work.data()), ippStsNullPtrErr);
  // a and packed keep their fill values, so the refused calls wrote nothing.
  EXPECT_EQ(a, Signal(16, 1.0f));
  EXPECT_EQ(packed, std::vector<uint8_t>(bytes, 0x11));
  EXPECT_EQ(width.deinterleave(packed.data(), 8, 0, channels.data(), in, work.data()), ippStsSizeErr);
  EXPECT_EQ(width.interleave(sources.data(), 0, 16, packed.data(), width.rnd, out, work.data()), ippStsSizeErr);
}

// Names each instance after its width, for example FrameConversions/TwentyFour.
INSTANTIATE_TEST_SUITE_P(IppVectorPaths, FrameConversions, testing::ValuesIn(kFrameWidths),
                         [](const testing::TestParamInfo<FrameWidth>& info) { return std::string(info.param.name); });

TEST(IppVectorPaths, LargestMagnitudeSkipsNanExceptAtTheStartAtEveryLengthAndAlignment) {
  for (int len = 1; len <= 70; len += (len < 40 ? 1 : 29)) {
    for (int at = 0; at < kMisalignments; ++at) {
      // nanAt = -1 means no NaN. Positions step by 1 up to 20, then by 17.
      for (int nanAt = -1; nanAt < len; nanAt += (nanAt < 20 ? 1 : 17)) {
        std::vector<float> buffer(len + at);
        float* src = buffer.data() + at;
        // Values run from -6.5 to 5.5 and their order depends on len.
        for (int i = 0; i < len; ++i) src[i] = static_cast<float>((i * 7 + len) % 13) - 6.5f;
        // -9 - at has magnitude 9 to 12, larger than any other value, so the maximum magnitude
        // comes from a negative sample.
        if (len > 3) src[len / 2] = -9.0f - at;  // the largest magnitude, on the negative side
        if (nanAt >= 0) src[nanAt] = NAN;
        float got = 0.0f;
        ASSERT_EQ(ippsMaxAbs_32f(src, len, &got), ippStsNoErr);
        float expected = std::fabs(src[0]);
        // Comparisons with NaN are false, so a later NaN is skipped and a NaN at index 0 stays as
        // the running value; the primitive must match both.
        for (int i = 1; i < len; ++i) expected = std::fabs(src[i]) > expected ? std::fabs(src[i]) : expected;
        if (nanAt == 0) {
          EXPECT_TRUE(std::isnan(got)) << "length " << len;
        } else {
          ASSERT_EQ(got, expected) << "length " << len << " at " << at << " NaN at " << nanAt;
        }
      }
    }
  }
}

TEST(IppVectorPaths, ExtremesSkipNanExceptAtTheStartAtEveryLength) {
  for (int len = 1; len <= 20; ++len) {
    for (int nanAt = -1; nanAt < len; ++nanAt) {
      std::vector<float> src(len);
      // Values run from -5 to 5, and the sentinels below lie outside that range.
      for (int i = 0; i < len; ++i) src[i] = static_cast<float>((i * 5 + 3) % 11) - 5.0f;
      if (nanAt >= 0) src[nanAt] = NAN;
      float max = 0, min = 0;
      ASSERT_EQ(ippsMax_32f(src.data(), len, &max), ippStsNoErr);
      ASSERT_EQ(ippsMin_32f(src.data(), len, &min), ippStsNoErr);
      if (nanAt == 0) {
        // A NaN in the first element is the result of both the maximum and the minimum.
        EXPECT_TRUE(std::isnan(max) && std::isnan(min)) << "length " << len;
        continue;
      }
      float expectedMax = -1e9f, expectedMin = 1e9f;
      for (float v : src) {
        if (std::isnan(v)) continue;
        expectedMax = std::max(expectedMax, v);
        expectedMin = std::min(expectedMin, v);
      }
      EXPECT_EQ(max, expectedMax) << "length " << len << " NaN at " << nanAt;
      EXPECT_EQ(min, expectedMin) << "length " << len << " NaN at " << nanAt;
    }
  }
}

}  // namespace
