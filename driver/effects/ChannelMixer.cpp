// ChannelMixer: down-mixes by the matrices of ChannelMixer_tables.cpp, in pieces of frames so
// that every output is computed from the values the channels had before the piece was mixed.
#include "effects/ChannelMixer.h"

#include <xmmintrin.h>

#include "effects/ChannelMixer_tables.h"

namespace {

constexpr float kUpmixFill = 1e-12f;
constexpr ULONG kPieceFrames = 64;
constexpr ULONG kMaxRows = 6;
constexpr ULONG kMaxInputs = 8;

void Fill(float* channel, ULONG frames) {
  for (ULONG i = 0; i < frames; ++i) channel[i] = kUpmixFill;
}

void Copy(const float* from, float* to, ULONG frames) {
  for (ULONG i = 0; i < frames; ++i) to[i] = from[i];
}

void FillRange(float* const* channels, ULONG first, ULONG end, ULONG frames) {
  for (ULONG c = first; c < end; ++c) Fill(channels[c], frames);
}

void Upmix(float* const* channels, ULONG inputs, ULONG outputs, ULONG frames) {
  switch (inputs) {
    case 2:
      FillRange(channels, 2, outputs, frames);
      break;
    case 4:
      // The back pair moves to its place in the six- and eight-channel layouts.
      if (outputs < 6) break;
      Copy(channels[2], channels[4], frames);
      Copy(channels[3], channels[5], frames);
      FillRange(channels, 2, 4, frames);
      FillRange(channels, 6, outputs, frames);
      break;
    case 6:
      FillRange(channels, 6, outputs, frames);
      break;
    default:
      break;
  }
}

const DownmixMatrix* FindMatrix(ULONG inputs, ULONG outputs) {
  for (ULONG i = 0; i < kDownmixMatrixCount; ++i) {
    if (kDownmixMatrices[i].inputs == inputs && kDownmixMatrices[i].outputs == outputs) return &kDownmixMatrices[i];
  }
  return nullptr;
}

// Each output sums its inputs in a register, in the matrix's order from zero as one input at a
// time would (so the bits are the same), four frames to an SSE step; each input is read once.
void MixRow(float* const* channels, const float* weights, ULONG inputs, ULONG offset, ULONG n, float* out) {
  const float* in[kMaxInputs];
  float w[kMaxInputs];
  ULONG used = 0;
  for (ULONG c = 0; c < inputs; ++c) {
    if (weights[c] == 0.0f) continue;
    in[used] = channels[c] + offset;
    w[used++] = weights[c];
  }
  // Four SSE sums side by side, so that the additions of one do not wait on another's.
  constexpr ULONG kSums = 4;
  ULONG i = 0;
  for (; i + 4 * kSums <= n; i += 4 * kSums) {
    __m128 sum[kSums] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (ULONG k = 0; k < used; ++k) {
      const __m128 weight = _mm_set1_ps(w[k]);
      for (ULONG j = 0; j < kSums; ++j)
        sum[j] = _mm_add_ps(sum[j], _mm_mul_ps(weight, _mm_loadu_ps(in[k] + i + 4 * j)));
    }
    for (ULONG j = 0; j < kSums; ++j) _mm_storeu_ps(out + i + 4 * j, sum[j]);
  }
  for (; i + 4 <= n; i += 4) {
    __m128 sum = _mm_setzero_ps();
    for (ULONG k = 0; k < used; ++k) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_loadu_ps(in[k] + i)));
    _mm_storeu_ps(out + i, sum);
  }
  for (; i < n; ++i) {
    float sum = 0.0f;
    for (ULONG k = 0; k < used; ++k) sum += w[k] * in[k][i];
    out[i] = sum;
  }
}

void Downmix(float* const* channels, const DownmixMatrix& m, UCHAR plainMix, ULONG frames) {
  const float(*weights)[8] = plainMix ? m.plain : m.encoded;
  float mixed[kMaxRows][kPieceFrames];
  for (ULONG offset = 0; offset < frames; offset += kPieceFrames) {
    const ULONG n = frames - offset < kPieceFrames ? frames - offset : kPieceFrames;
    for (ULONG r = 0; r < m.rows; ++r) MixRow(channels, weights[r], m.inputs, offset, n, mixed[r]);
    for (ULONG r = 0; r < m.rows; ++r) Copy(mixed[r], channels[r] + offset, n);
    if (m.foldToMono) {
      float* mono = channels[0] + offset;
      for (ULONG i = 0; i < n; ++i) mono[i] = (mixed[0][i] + mixed[1][i]) * 0.5f;
    }
  }
}

}  // namespace

void ChannelMixer(float* const* channels, ULONG inputs, ULONG outputs, ULONG frames, UCHAR plainMix) {
  if (channels == nullptr || inputs == outputs || frames == 0) return;
  if (inputs < outputs) {
    Upmix(channels, inputs, outputs, frames);
    return;
  }
  if (const DownmixMatrix* m = FindMatrix(inputs, outputs)) Downmix(channels, *m, plainMix, frames);
}
