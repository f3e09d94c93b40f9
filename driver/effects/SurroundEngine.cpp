/*
 * Renders one block of up to eight channels to two ears by uniformly partitioned overlap-save
 * convolution. Each 512-frame block is joined to the one before, transformed once per source, and
 * multiplied with 512-tap partitions of the early responses (two per filter) and of one late
 * response fed with the sum of the sources. Every buffer comes from one zeroed allocation carved
 * in Init, where the FFT and both FIR states are also made, so the later calls only reuse them
 * after checking Ready. Render runs Convolve, whose spectrum rings advance one slot per call, then
 * ApplySize, which either crossfeeds through mid and side filters or delays both ears.
 */
#include "effects/SurroundEngine.h"

#include <emmintrin.h>

namespace {

// 2^10 = 1024 points, twice the block, as overlap-save of 512-tap partitions needs.
constexpr int kFftOrder = 10;
// Length of the delay ApplySize uses when no crossfeed pair is set; each ear's history area is
// carved one float longer than this.
constexpr ULONG kSizeDelay = 255;
constexpr float kOutputGain = 2.0f;
// Weights of the same-side and other-side input when eight channels are premixed into inputs 4 and
// 5.
constexpr float kPremixNear = 0.95f;
constexpr float kPremixFar = 0.312f;
// The LFE input is no source of its own; Convolve adds it into the front left and front right
// frames.
constexpr ULONG kLfeChannel = 3;
// Channels 0 to 5 keep an input history in m_Previous; the premixed 6 and 7 need none.
constexpr ULONG kPreviousChannels = 6;
// The input channel of each source: front left, front right, centre, sources 4 and 5.
constexpr ULONG kSourceChannel[kSurroundSources] = {0, 1, 2, 4, 5};
// Each of these appears in the tables under mode codes 1, 2 and 3, so LoadFilters finds a row for
// any pair SetModePreset produces.
constexpr ULONG kKnownPresets[] = {24, 25, 29, 30, 31, 34, 35, 39, 40};
constexpr ULONG kDefaultPreset = 24;

constexpr ULONG P = SurroundEngine::kPoints;
constexpr ULONG B = SurroundEngine::kBlockFrames;
// 10 filters x 2 partitions x 1024 floats = 20480.
constexpr ULONG kEarlyFloats = kSurroundEarlyFilters * SurroundEngine::kEarlyPartitions * P;
// Two ears x 14 partitions (7168 / 512), room for the longest late table.
constexpr ULONG kLateFloats = 2 * SurroundEngine::kMaxLatePartitions * P;
constexpr ULONG kSourceRingFloats = kSurroundSources * SurroundEngine::kEarlyPartitions * P;
constexpr ULONG kLateRingFloats = SurroundEngine::kMaxLatePartitions * P;
constexpr ULONG kPreviousFloats = kPreviousChannels * B;
// Init carves exactly these areas in this order, so a new area needs both a term here and a carve
// there.
constexpr ULONG kTotalFloats = kEarlyFloats + kLateFloats + kSourceRingFloats + kLateRingFloats + kPreviousFloats +
                               2 * P /* accumulators */ + P /* frame */ + 2 * B /* mid, side */ + 2 * (kSizeDelay + 1) +
                               2 * kSurroundSizeTaps;

ULONG ModeCodeOf(ULONG mode) {
  switch (mode) {
    case 0:
      return 3;
    case 1:
      return 2;
    case 2:
      return 1;
    default:
      return 2;
  }
}

// The comparison is signed, so -1 and any unlisted value become kDefaultPreset.
ULONG KnownPreset(LONG preset) {
  for (ULONG known : kKnownPresets) {
    if (static_cast<LONG>(known) == preset) return known;
  }
  return kDefaultPreset;
}

void Add(const float* src, float* dst, ULONG n) { ippsAdd_32f_I(src, dst, static_cast<int>(n)); }

// The spectra are held split: the real parts of bins 0..511, then their imaginary parts, the
// Nyquist value in place of bin 0's imaginary part (which is where a Perm spectrum holds it).
// Products then need no shuffles, and both ears' sums stay in registers over every term.
constexpr ULONG kHalf = P / 2;
constexpr ULONG kLanes = 4;

// Perm order is R0, R512, R1, I1, R2, I2 and so on; each pass reads four bins, the even lanes
// giving real parts and the odd lanes imaginary parts, so at k = 0 the Nyquist value R512 lands in
// imaginary slot 0.
void PermToSplit(const float* __restrict perm, float* __restrict split) {
  for (ULONG k = 0; k < kHalf; k += kLanes) {
    const __m128 low = _mm_loadu_ps(perm + 2 * k);
    const __m128 high = _mm_loadu_ps(perm + 2 * k + kLanes);
    _mm_storeu_ps(split + k, _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(split + kHalf + k, _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
  }
}

// Interleaves the halves back into Perm order, which returns the Nyquist value to the second
// float.
void SplitToPerm(const float* __restrict split, float* __restrict perm) {
  for (ULONG k = 0; k < kHalf; k += kLanes) {
    const __m128 re = _mm_loadu_ps(split + k);
    const __m128 im = _mm_loadu_ps(split + kHalf + k);
    _mm_storeu_ps(perm + 2 * k, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(perm + 2 * k + kLanes, _mm_unpackhi_ps(re, im));
  }
}

// One term of both ears' sums: a spectrum of the input and each ear's filter spectrum.
struct SpectrumTerm {
  const float* input;
  const float* filter[2];
};

// sums[ear] = the sum over the terms, in their order from zero, of filter x input: each product
// [ar*br - ai*bi, ar*bi + ai*br] and each sum rounded as ippsMulPerm_32f and ippsAdd_32f_I round
// them. DC and Nyquist are real products. The bins go a stretch at a time, the stretch's sums
// on the stack, so that each term streams through its three spectra once.
constexpr ULONG kStretch = 128;

// At bin 0 the complex loop mixes DC with Nyquist into a meaningless product; the closing loop
// overwrites index 0 and index kHalf with their real products, so it must run after the copies.
void SumProducts(const SpectrumTerm* terms, ULONG count, float* const* sums) {
  for (ULONG from = 0; from < kHalf; from += kStretch) {
    // Zeroed anew for each stretch; the two arrays take 2 KB of stack.
    alignas(16) float re[2][kStretch] = {};
    alignas(16) float im[2][kStretch] = {};
    for (ULONG t = 0; t < count; ++t) {
      const float* inputRe = terms[t].input + from;
      const float* inputIm = inputRe + kHalf;
      for (ULONG k = 0; k < kStretch; k += kLanes) {
        const __m128 br = _mm_loadu_ps(inputRe + k);
        const __m128 bi = _mm_loadu_ps(inputIm + k);
        for (ULONG ear = 0; ear < 2; ++ear) {
          const __m128 ar = _mm_loadu_ps(terms[t].filter[ear] + from + k);
          const __m128 ai = _mm_loadu_ps(terms[t].filter[ear] + kHalf + from + k);
          const __m128 productRe = _mm_sub_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
          const __m128 productIm = _mm_add_ps(_mm_mul_ps(ar, bi), _mm_mul_ps(ai, br));
          _mm_store_ps(re[ear] + k, _mm_add_ps(_mm_load_ps(re[ear] + k), productRe));
          _mm_store_ps(im[ear] + k, _mm_add_ps(_mm_load_ps(im[ear] + k), productIm));
        }
      }
    }
    for (ULONG ear = 0; ear < 2; ++ear) {
      ippsCopy_32f(re[ear], sums[ear] + from, kStretch);
      ippsCopy_32f(im[ear], sums[ear] + kHalf + from, kStretch);
    }
  }
  for (ULONG ear = 0; ear < 2; ++ear) {
    float dc = 0.0f;
    float nyquist = 0.0f;
    for (ULONG t = 0; t < count; ++t) {
      dc += terms[t].filter[ear][0] * terms[t].input[0];
      nyquist += terms[t].filter[ear][kHalf] * terms[t].input[kHalf];
    }
    sums[ear][0] = dc;
    sums[ear][kHalf] = nyquist;
  }
}

}  // namespace

bool SurroundEngine::Init() {
  PAGED_CODE();
  m_Buffers = ippsMalloc_32f(kTotalFloats);
  if (m_Buffers == nullptr) return false;
  // Zeroing makes every history, ring and tap array start silent.
  ippsZero_32f(m_Buffers, kTotalFloats);
  float* next = m_Buffers;
  auto carve = [&next](ULONG floats) {
    float* area = next;
    next += floats;
    return area;
  };
  m_Early = carve(kEarlyFloats);
  m_Late = carve(kLateFloats);
  m_SourceRing = carve(kSourceRingFloats);
  m_LateRing = carve(kLateRingFloats);
  m_Previous = carve(kPreviousFloats);
  m_Accumulator[0] = carve(P);
  m_Accumulator[1] = carve(P);
  m_Frame = carve(P);
  m_Mid = carve(B);
  m_Side = carve(B);
  m_DelayHistory[0] = carve(kSizeDelay + 1);
  m_DelayHistory[1] = carve(kSizeDelay + 1);
  m_SizeTaps[0] = carve(kSurroundSizeTaps);
  m_SizeTaps[1] = carve(kSurroundSizeTaps);

  // The crossfeed filters exist from here on; a size change only replaces their taps.
  m_SizeTaps[0][0] = 1.0f;
  // Both FIR states start from the unit impulse in m_SizeTaps[0], passing input through until a
  // SetSize; IPP_FFT_DIV_INV_BY_N makes the inverse scale by 1/1024.
  const bool ready = ippsFFTInitAlloc_R_32f(&m_Fft, kFftOrder, IPP_FFT_DIV_INV_BY_N, ippAlgHintNone) == ippStsNoErr &&
                     ippsFIRInitAlloc_32f(&m_MidFilter, m_SizeTaps[0], kSurroundSizeTaps, nullptr) == ippStsNoErr &&
                     ippsFIRInitAlloc_32f(&m_SideFilter, m_SizeTaps[0], kSurroundSizeTaps, nullptr) == ippStsNoErr;
  if (!ready) {
    // Frees whatever of the three was made and the block, so Ready answers false afterwards.
    Release();
    return false;
  }
  // Size 0 matches no crossfeed row, so ApplySize delays by 255 frames; a later SetSize(0) changes
  // nothing because it equals m_Size.
  m_Size = 0;
  m_SizeLength = 1;
  m_LateEnabled = 0;
  m_ModeCode = 1;
  m_Preset = 29;
  LoadFilters();
  return true;
}

void SurroundEngine::Release() {
  if (m_Fft != nullptr) ippsFFTFree_R_32f(m_Fft);
  if (m_MidFilter != nullptr) ippsFIRFree_32f(m_MidFilter);
  if (m_SideFilter != nullptr) ippsFIRFree_32f(m_SideFilter);
  ippsFree(m_Buffers);
  // Resetting each pointer leaves Ready false and makes the freeing checks skip these objects on a
  // later Release.
  m_Fft = nullptr;
  m_MidFilter = nullptr;
  m_SideFilter = nullptr;
  m_Buffers = nullptr;
}

float* SurroundEngine::EarlySpectrum(ULONG filter, ULONG partition) const {
  // Partition i of filter f holds taps 512 x i to 512 x i + 511; Convolve uses filters 2s and 2s +
  // 1 as source s's two ears.
  return m_Early + (filter * kEarlyPartitions + partition) * P;
}

float* SurroundEngine::LateSpectrum(ULONG ear, ULONG partition) const {
  return m_Late + (ear * kMaxLatePartitions + partition) * P;
}

float* SurroundEngine::SourceSpectrum(ULONG source, ULONG slot) const {
  return m_SourceRing + (source * kEarlyPartitions + slot) * P;
}

float* SurroundEngine::LateInput(ULONG slot) const { return m_LateRing + slot * P; }

// The new responses apply from the next Render; histories and rings are kept, so spectra already
// gathered meet the new filters.
void SurroundEngine::SetModePreset(ULONG mode, LONG preset) {
  if (!Ready()) return;
  m_ModeCode = ModeCodeOf(mode);
  m_Preset = KnownPreset(preset);
  LoadFilters();
}

// m_Frame holds 512 samples; their spectrum is that of the samples followed by 512 zeros.
void SurroundEngine::TransformPartition(float* spectrum) {
  // Zero-padding a 512-tap partition makes the second half of its product with a 1024-sample frame
  // equal linear convolution.
  ippsZero_32f(m_Frame + B, B);
  TransformFrame(spectrum);
}

void SurroundEngine::TransformFrame(float* spectrum) {
  ippsFFTFwd_RToPerm_32f_I(m_Frame, m_Fft, nullptr);
  PermToSplit(m_Frame, spectrum);
}

// m_Frame is scratch here: taps fill its first half and are transformed in place, so nothing may
// be kept in it across this call.
void SurroundEngine::LoadFilters() {
  const SurroundEarlyTable* table = FindSurroundTables(m_ModeCode, m_Preset);
  if (table == nullptr) return;
  for (ULONG f = 0; f < kSurroundEarlyFilters; ++f) {
    for (ULONG i = 0; i < kEarlyPartitions; ++i) {
      SurroundEarlyTaps(*table, f, i * B, B, m_Frame);
      TransformPartition(EarlySpectrum(f, i));
    }
  }
  // 3072, 5120, 6144 or 7168 taps give 6, 10, 12 or 14 partitions; spectra beyond the count stay
  // from an earlier table and are not read.
  const ULONG partitions = table->late->taps / B;
  for (ULONG ear = 0; ear < 2; ++ear) {
    for (ULONG j = 0; j < partitions; ++j) {
      SurroundLateTaps(*table->late, ear, j * B, B, m_Frame);
      TransformPartition(LateSpectrum(ear, j));
    }
  }
  m_LatePartitions = partitions;
  // Keeps the late ring index inside a ring that may have become shorter.
  m_LateSlot %= partitions;
}

// With D the same-side and X the cross-side taps, left = D*L + X*R and right = X*L + D*R;
// filtering L+R by D+X and L-R by D-X needs two FIRs instead of four. Without a pair both taps are
// a unit impulse and m_SizeLength 1 selects the delay path.
ULONG SurroundEngine::SetSize(ULONG size) {
  if (!Ready() || size == m_Size) return 1;
  float* mid = m_SizeTaps[0];
  float* side = m_SizeTaps[1];
  float same[kSurroundSizeTaps];
  float cross[kSurroundSizeTaps];
  const bool crossfeed = SurroundSizeTaps(size, same, cross);
  for (ULONG n = 0; n < kSurroundSizeTaps; ++n) {
    mid[n] = crossfeed ? same[n] + cross[n] : (n == 0 ? 1.0f : 0.0f);
    side[n] = crossfeed ? same[n] - cross[n] : mid[n];
  }
  ippsFIRSetTaps_32f(mid, m_MidFilter);
  ippsFIRSetTaps_32f(side, m_SideFilter);
  // Clearing delay lines and buffers drops the old size's tail instead of running it through the
  // new taps.
  ippsFIRSetDlyLine_32f(m_MidFilter, nullptr);
  ippsFIRSetDlyLine_32f(m_SideFilter, nullptr);
  ippsZero_32f(m_Mid, B);
  ippsZero_32f(m_Side, B);
  m_Size = size;
  m_SizeLength = crossfeed ? kSurroundSizeTaps : 1;
  return 1;
}

void SurroundEngine::ClearHistories() {
  if (!Ready()) return;
  ippsZero_32f(m_SourceRing, kSourceRingFloats);
  ippsZero_32f(m_LateRing, kLateRingFloats);
  ippsZero_32f(m_Previous, kPreviousFloats);
  ippsZero_32f(m_Mid, B);
  ippsZero_32f(m_Side, B);
  for (float* history : m_DelayHistory) ippsZero_32f(history, kSizeDelay + 1);
  ippsFIRSetDlyLine_32f(m_MidFilter, nullptr);
  ippsFIRSetDlyLine_32f(m_SideFilter, nullptr);
  // Slot 0 suits both rings because every slot was just zeroed.
  m_EarlySlot = 0;
  m_LateSlot = 0;
}

void SurroundEngine::Render(float* const* outputs, float* const* inputs, ULONG inputCount) {
  if (!Ready() || outputs == nullptr || inputs == nullptr) return;
  Convolve(outputs, inputs, inputCount);
  ApplySize(outputs[0], outputs[1]);
}

void SurroundEngine::Convolve(float* const* outputs, float* const* inputs, ULONG inputCount) {
  // Six or eight inputs use all five sources, two only the front pair; any other count transforms
  // no input this block.
  const bool surround = inputCount == 6 || inputCount == 8;
  const ULONG sources = surround ? kSurroundSources : 2;
  const ULONG p = m_EarlySlot;
  const ULONG q = m_LateSlot;

  // The late part continues the early responses: it takes the spectra of two blocks ago.
  float* lateInput = LateInput(q);
  // Slot p is read before this block overwrites it, and with two slots it still holds the spectra
  // from two blocks back; summed over sources they form one late input, so the late response
  // starts where the 1024-tap early responses end.
  ippsCopy_32f(SourceSpectrum(0, p), lateInput, P);
  for (ULONG s = 1; s < sources; ++s) Add(SourceSpectrum(s, p), lateInput, P);

  // Overwrites inputs 4 and 5 with their premix; e.g. bl = 1, br = 0, sl = 0 gives left 0.95 and
  // right 0.312, and channels 6 and 7 are not read again.
  if (inputCount == 8) {
    float* bl = inputs[4];
    float* br = inputs[5];
    const float* sl = inputs[6];
    const float* sr = inputs[7];
    for (ULONG i = 0; i < B; ++i) {
      const float left = kPremixNear * bl[i] + kPremixFar * br[i] + sl[i];
      const float right = kPremixFar * bl[i] + kPremixNear * br[i] + sr[i];
      bl[i] = left;
      br[i] = right;
    }
  }

  if (surround || inputCount == 2) {
    for (ULONG s = 0; s < sources; ++s) {
      const ULONG ch = kSourceChannel[s];
      float* previous = m_Previous + ch * B;
      // Previous 512 samples, then the current 512; only the second half of the inverse transform
      // is kept, which is overlap-save.
      ippsCopy_32f(previous, m_Frame, B);
      ippsCopy_32f(inputs[ch], m_Frame + B, B);
      // LFE goes into the front left and right frames, both halves, so it reaches each ear through
      // the front filters.
      if (surround && s < 2) {
        Add(m_Previous + kLfeChannel * B, m_Frame, B);
        Add(inputs[kLfeChannel], m_Frame + B, B);
      }
      // The history is stored without LFE, which is added back next block from its own history
      // saved below.
      ippsCopy_32f(inputs[ch], previous, B);
      TransformFrame(SourceSpectrum(s, p));
    }
    if (surround) ippsCopy_32f(inputs[kLfeChannel], m_Previous + kLfeChannel * B, B);
  }

  // At most 2 x 5 early terms and 14 late ones.
  SpectrumTerm terms[kEarlyPartitions * kSurroundSources + kMaxLatePartitions];
  ULONG count = 0;
  for (ULONG i = 0; i < kEarlyPartitions; ++i) {
    // Partition i pairs with the spectrum from i blocks ago: slot p holds this block's, slot p + 1
    // the last block's.
    const ULONG slot = (p + i) % kEarlyPartitions;
    for (ULONG s = 0; s < sources; ++s)
      terms[count++] = {SourceSpectrum(s, slot), {EarlySpectrum(2 * s, i), EarlySpectrum(2 * s + 1, i)}};
  }
  if (m_LateEnabled) {
    for (ULONG j = 0; j < m_LatePartitions; ++j)
      terms[count++] = {LateInput((q + j) % m_LatePartitions), {LateSpectrum(0, j), LateSpectrum(1, j)}};
  }
  SumProducts(terms, count, m_Accumulator);
  for (ULONG ear = 0; ear < 2; ++ear) {
    // Each ear's sum returns to Perm order in m_Frame and is inverted there; its second 512
    // samples are the valid output.
    SplitToPerm(m_Accumulator[ear], m_Frame);
    ippsFFTInv_PermToR_32f_I(m_Frame, m_Fft, nullptr);
    ippsMulC_32f(m_Frame + B, kOutputGain, outputs[ear], B);
  }

  // Advancing p makes this block's spectra the older partition next time; stepping q back, e.g. 6
  // partitions and q = 0 gives 5, puts the next late input ahead of this one.
  m_EarlySlot = (p + 1) % kEarlyPartitions;
  m_LateSlot = (q + m_LatePartitions - 1) % m_LatePartitions;
}

void SurroundEngine::ApplySize(float* left, float* right) {
  // Output sample n is input sample n - 255 across block edges, the first 255 coming from the last
  // block's saved tail; m_Frame is free because Convolve is finished.
  if (m_SizeLength == 1) {
    float* ears[2] = {left, right};
    for (ULONG e = 0; e < 2; ++e) {
      ippsCopy_32f(m_DelayHistory[e], m_Frame, kSizeDelay);
      ippsCopy_32f(ears[e], m_Frame + kSizeDelay, B);
      ippsCopy_32f(m_Frame, ears[e], B);
      ippsCopy_32f(m_Frame + B, m_DelayHistory[e], kSizeDelay);
    }
    return;
  }
  // left = (mid + side) / 2 and right = (mid - side) / 2 undo the split; with D a unit impulse and
  // X zero, both filters pass through and left = ((L+R) + (L-R)) / 2 = L.
  ippsAdd_32f(left, right, m_Mid, B);
  ippsSub_32f(right, left, m_Side, B);  // left - right
  ippsFIR_32f(m_Mid, m_Mid, B, m_MidFilter);
  ippsFIR_32f(m_Side, m_Side, B, m_SideFilter);
  ippsAdd_32f(m_Mid, m_Side, left, B);
  ippsSub_32f(m_Side, m_Mid, right, B);  // mid - side
  ippsMulC_32f_I(0.5f, left, B);
  ippsMulC_32f_I(0.5f, right, B);
}
