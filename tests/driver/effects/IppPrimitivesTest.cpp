// The FFT and filter primitives against their definitions: the Perm spectrum equals a direct
// DFT, the inverse undoes it, a Perm product is a circular convolution, and the FIR and IIR
// filters equal direct evaluation whatever the block sizes.
#include <gtest/gtest.h>
#include <ipps.h>

#include <cmath>
#include <complex>
#include <vector>

namespace {

using Signal = std::vector<float>;

Signal Noise(size_t n, unsigned seed) {
  Signal s(n);
  unsigned x = seed;
  for (float& v : s) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
  }
  return s;
}

// Holds a specification for the length of a test.
class Fft {
 public:
  explicit Fft(int order) { EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec_, order, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsNoErr); }
  ~Fft() { ippsFFTFree_R_32f(spec_); }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;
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
    const double tol = 1e-4 * n;
    EXPECT_NEAR(perm[0], dft[0].real(), tol);
    EXPECT_NEAR(perm[1], dft[n / 2].real(), tol);
    for (size_t k = 1; k < n / 2; ++k) {
      EXPECT_NEAR(perm[2 * k], dft[k].real(), tol) << k;
      EXPECT_NEAR(perm[2 * k + 1], dft[k].imag(), tol) << k;
    }
    fft.Inverse(perm);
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
  ASSERT_EQ(ippsMulPerm_32f(fa.data(), fb.data(), product.data(), static_cast<int>(n)), ippStsNoErr);
  fft.Inverse(product);
  for (size_t i = 0; i < n; ++i) {
    double direct = 0;
    for (size_t k = 0; k < n; ++k) direct += static_cast<double>(a[k]) * b[(i + n - k) % n];
    EXPECT_NEAR(product[i], direct, 1e-4) << i;
  }
}

TEST(IppFft, RefusesBadOrdersAndNullArguments) {
  IppsFFTSpec_R_32f* spec = reinterpret_cast<IppsFFTSpec_R_32f*>(1);
  EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 0, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsFftOrderErr);
  EXPECT_EQ(spec, nullptr);
  EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 31, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsFftOrderErr);
  EXPECT_EQ(ippsFFTFwd_RToPerm_32f_I(nullptr, nullptr, nullptr), ippStsNullPtrErr);
}

Signal DirectConvolution(const Signal& x, const Signal& h) {
  Signal y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double sum = 0;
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
    Signal y = x;  // in place
    for (size_t done = 0, i = 0; done < x.size(); ++i) {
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
  ASSERT_EQ(ippsIIRInitAlloc_32f(&state, taps, 3, nullptr), ippStsNoErr);
  Signal y(x.size());
  ASSERT_EQ(ippsIIR_32f(x.data(), y.data(), 333, state), ippStsNoErr);
  ASSERT_EQ(ippsIIR_32f(x.data() + 333, y.data() + 333, 667, state), ippStsNoErr);
  ippsIIRFree_32f(state);
  std::vector<double> ref(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    for (int k = 0; k <= 3; ++k) {
      if (i >= static_cast<size_t>(k)) v += taps[k] / 2.0 * x[i - k];
      if (k > 0 && i >= static_cast<size_t>(k)) v -= taps[4 + k] / 2.0 * ref[i - k];
    }
    ref[i] = v;
    ASSERT_NEAR(y[i], ref[i], 1e-4) << i;
  }
}

}  // namespace
