// The numeric helpers and the primitives' allocation hooks: table powers, the table square
// root, and memory taken as non-paged pool under "IPP ".
#include <gtest/gtest.h>
#include <ipps.h>
#include <testing/platform.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "effects/EffectsPoolTags.h"
#include "effects/FastSqrtF.h"
#include "effects/TablePowF.h"

namespace {

// Checks the effect helpers against worked values. TablePow builds powers of 10 from a table at a
// two-hundredth of a decade, scaled by whole decades, and builds powers of 2 from a table whose
// exponents stop below 16. Exponents that fall outside a table, and other bases, give 0.
// RoundToInt rounds ties away from zero. FastSqrtF stays within 2e-4 of the true root and gives 0
// for zero, negative, denormal and non-finite input. The allocator hooks return 32-byte aligned
// vectors counted under kTagIpp, zero-fill count-times-size arrays, refuse a product that
// overflows, and pass a failed pool allocation back to the caller.
TEST(TablePow, PowersOfTenAndTwoComeFromTheTables) {
  struct Case {
    double base, exponent, expected;
  } const cases[] = {
      {10, 0, 1.0},
      {10, 1, 10.0},
      {10, -2, 0.01},
      {10, 0.05, std::pow(10.0, 10 / 200.0)},
      {10, -0.3, std::pow(10.0, 140 / 200.0) / 10.0},
      {10, 2.5, std::pow(10.0, 100 / 200.0) * 100.0},
      {2, 3.4, 8.0},
      {2, 0, 1.0},
      {2, 15.4, 32768.0},
      {2, 15.6, 0.0},  // rounded exponent 16 is outside the table
      {2, -1, 0.0},
      {2, 1e30, 0.0},
      {3, 1, 0.0},
      {10, std::numeric_limits<double>::quiet_NaN(), 0.0},
      {10, -1e30, 0.0},
  };
  // The rows are worked examples. -0.3 splits into -1 + 0.7, so the result is the 140/200 entry
  // divided by ten. 2.5 splits into 2 + 0.5, so it is the 100/200 entry times 100. 3.4 rounds to
  // 2^3 = 8.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(TablePow(c.base, c.exponent), c.expected) << c.base << "^" << c.exponent;
  // An exponent far too large for base 10 gives infinity, while the same exponent for base 2 gives
  // the 0 of an out-of-table result.
  EXPECT_TRUE(std::isinf(TablePow(10, 1e30)));
  EXPECT_FLOAT_EQ(TablePowF(10.0f, -2.0f), 0.01f);
}

TEST(TablePow, ResolutionIsATwoHundredthOfADecade) {
  // Within half a step of the table the exponent picks the same entry.
  EXPECT_DOUBLE_EQ(TablePow(10, 0.0024), 1.0);
  EXPECT_DOUBLE_EQ(TablePow(10, 0.0026), std::pow(10.0, 1 / 200.0));
}

TEST(RoundToInt, RoundsHalfAwayFromZero) {
  EXPECT_EQ(RoundToInt(2.5), 3);
  EXPECT_EQ(RoundToInt(-2.5), -3);
  EXPECT_EQ(RoundToInt(2.49), 2);
  EXPECT_EQ(RoundToInt(-0.4), 0);
}

TEST(FastSqrtF, TableRootIsCloseToTheTrueRootAndExactOnItsEntries) {
  EXPECT_EQ(FastSqrtF(4.0f), 2.0f);
  EXPECT_FLOAT_EQ(FastSqrtF(2.0f), 1.4142135f);
  EXPECT_EQ(FastSqrtF(0.25f), 0.5f);
  EXPECT_EQ(FastSqrtF(1.5f), std::sqrt(1.5f));  // an entry of the table (k = 16)
  // Multiplying by 1.37 each pass walks 60 decades in about 440 steps; the tolerance is relative
  // to the root.
  for (float x = 1e-30f; x < 1e30f; x *= 1.37f) {
    EXPECT_NEAR(FastSqrtF(x), std::sqrt(x), 2e-4f * std::sqrt(x)) << x;
  }
}

TEST(FastSqrtF, ZeroNegativeDenormalAndNonFiniteGiveZero) {
  for (float x : {0.0f, -0.0f, -4.0f, 1e-40f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(FastSqrtF(x), 0.0f) << x;
  }
}

// Returns the count from the pool usage entry tagged kTagIpp, or 0 when no such entry is listed.
ULONG OutstandingIppBlocks() {
  for (const platform::PoolUsage& u : platform::OutstandingPool())
    if (u.tag == kTagIpp) return static_cast<ULONG>(u.count);
  return 0;
}

TEST(DspAllocatorHooks, TakeNonPagedPoolUnderTheirTagAndAlignVectors) {
  Ipp32f* v = ippsMalloc_32f(100);
  ASSERT_NE(v, nullptr);
  // Vectors must start on a 32-byte boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 32, 0u);
  EXPECT_EQ(OutstandingIppBlocks(), 1u);
  for (int i = 0; i < 100; ++i) v[i] = 1.0f;  // the whole vector is usable
  ippsFree(v);
  ippsFree(nullptr);
  // Freeing nullptr must not disturb the count, so only the one real block was outstanding.
  EXPECT_EQ(OutstandingIppBlocks(), 0u);
  EXPECT_EQ(ippsMalloc_32f(0), nullptr);
}

TEST(DspAllocatorHooks, CountTimesSizeIsZeroFilledAndRefusesAProductBeyondSixtyFourBits) {
  void* block = DspAllocatorHooks.AllocateArray(3, 5);
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(static_cast<unsigned char*>(block)[i], 0) << i;
  DspAllocatorHooks.Free(block);
  // 2 × 2^63 = 2^64 wraps to 0 in 64 bits, and 0xFFFFFFFF × 2^33 is about 2^65; both must be
  // refused rather than allocated short.
  EXPECT_EQ(DspAllocatorHooks.AllocateArray(2, uint64_t{1} << 63), nullptr);
  EXPECT_EQ(DspAllocatorHooks.AllocateArray(0xFFFFFFFFu, uint64_t{1} << 33), nullptr);
  EXPECT_EQ(DspAllocatorHooks.Reallocate(nullptr, 16), nullptr);
}

TEST(DspAllocatorHooks, PoolExhaustionReachesTheCaller) {
  platform::FailPoolTag(kTagIpp);
  EXPECT_EQ(ippsMalloc_32f(16), nullptr);
  IppsFFTSpec_R_32f* spec = nullptr;
  // The FFT set-up allocates through the same hooks, so it reports ippStsMemAllocErr and leaves
  // spec null.
  EXPECT_EQ(ippsFFTInitAlloc_R_32f(&spec, 10, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone), ippStsMemAllocErr);
  EXPECT_EQ(spec, nullptr);
  // Later tests must allocate normally again.
  platform::ClearFaults();
}

}  // namespace
