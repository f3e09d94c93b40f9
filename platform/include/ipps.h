// Signal-processing primitives the driver calls: conversions between integer PCM and float,
// interleaving, vector arithmetic, a real FFT and FIR/IIR filters. Only ippsMalloc_32f and the
// InitAlloc calls allocate (through the linking program's DspAllocatorHooks, so at
// PASSIVE_LEVEL); everything else is safe at DISPATCH_LEVEL and never blocks.
#pragma once

#include <cstdint>

typedef uint8_t Ipp8u;
typedef uint32_t Ipp32u;
typedef uint64_t Ipp64u;
typedef int16_t Ipp16s;
typedef int32_t Ipp32s;
typedef float Ipp32f;
typedef double Ipp64f;

typedef int IppStatus;
enum : IppStatus {
  ippStsNoErr = 0,
  ippStsSizeErr = -6,
  ippStsNullPtrErr = -8,
  ippStsMemAllocErr = -9,
  ippStsFftOrderErr = -15,
  ippStsFIRLenErr = -26,
  ippStsFactorErr = -13,
};

typedef enum {
  ippRndZero = 0,  // toward zero
  ippRndNear = 1,  // to nearest, ties to even
} IppRoundMode;

typedef enum {
  ippAlgHintNone = 0,
  ippAlgHintFast = 1,
  ippAlgHintAccurate = 2,
} IppHintAlgorithm;

enum {
  IPP_FFT_DIV_FWD_BY_N = 1,
  IPP_FFT_DIV_INV_BY_N = 2,
  IPP_FFT_DIV_BY_SQRTN = 4,
  IPP_FFT_NODIV_BY_ANY = 8,
};

struct IppsFFTSpec_R_32f;
struct IppsFIRState_32f;
struct IppsIIRState_32f;

// The memory entries of the primitives: allocate(size), allocate(count, size) zero-filled,
// reallocate and free. The program that links the primitives defines the table.
struct IppAllocatorHooks {
  void* (*Allocate)(Ipp32u size);
  void* (*AllocateArray)(Ipp32u count, Ipp64u size);
  void* (*Reallocate)(void* block, Ipp32u size);
  void (*Free)(void* block);
};
extern "C" const IppAllocatorHooks DspAllocatorHooks;

// _Sfs: result = source x 2^(-scaleFactor), rounded as stated, saturated to the destination.
IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* src, Ipp32f* dst, int len, int scaleFactor);
IppStatus ippsConvert_24s32f(const Ipp8u* src, Ipp32f* dst, int len);
IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* src, Ipp32f* dst, int len, int scaleFactor);
IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* src, Ipp16s* dst, int len, IppRoundMode rnd, int scaleFactor);
IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* src, Ipp8u* dst, int len, int scaleFactor);
IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* src, Ipp32s* dst, int len, IppRoundMode rnd, int scaleFactor);

IppStatus ippsDeinterleave_32f(const Ipp32f* src, int channels, int frames, Ipp32f** dst);
IppStatus ippsInterleave_32f(const Ipp32f** src, int channels, int frames, Ipp32f* dst);
// PCM frames to planar float in one call, and back: each sample gets the bits of the width's
// ippsConvert_*32f* (for 24 bits, ippsConvert_24s32f then x 2^(-scaleFactor) in float) and
// ippsDeinterleave_32f; back, of ippsInterleave_32f then the width's ippsConvert_32f* (24 bits
// round to nearest). Frames of up to eight channels move in one pass each way; the frames and
// layouts the one-pass kernels leave use buffer (channels x frames floats) between the steps.
// A null pointer (any channel's included) changes nothing.
IppStatus ippsDeinterleave_16s32f_Sfs(const Ipp16s* src, int channels, int frames, Ipp32f** dst, int scaleFactor,
                                      Ipp32f* buffer);
IppStatus ippsDeinterleave_24s32f_Sfs(const Ipp8u* src, int channels, int frames, Ipp32f** dst, int scaleFactor,
                                      Ipp32f* buffer);
IppStatus ippsDeinterleave_32s32f_Sfs(const Ipp32s* src, int channels, int frames, Ipp32f** dst, int scaleFactor,
                                      Ipp32f* buffer);
IppStatus ippsInterleave_32f16s_Sfs(const Ipp32f** src, int channels, int frames, Ipp16s* dst, IppRoundMode rnd,
                                    int scaleFactor, Ipp32f* buffer);
IppStatus ippsInterleave_32f24s_Sfs(const Ipp32f** src, int channels, int frames, Ipp8u* dst, int scaleFactor,
                                    Ipp32f* buffer);
IppStatus ippsInterleave_32f32s_Sfs(const Ipp32f** src, int channels, int frames, Ipp32s* dst, IppRoundMode rnd,
                                    int scaleFactor, Ipp32f* buffer);

IppStatus ippsZero_32f(Ipp32f* dst, int len);
IppStatus ippsSet_32f(Ipp32f value, Ipp32f* dst, int len);
IppStatus ippsCopy_32f(const Ipp32f* src, Ipp32f* dst, int len);
IppStatus ippsMax_32f(const Ipp32f* src, int len, Ipp32f* max);
IppStatus ippsMin_32f(const Ipp32f* src, int len, Ipp32f* min);
IppStatus ippsMaxAbs_32f(const Ipp32f* src, int len, Ipp32f* maxAbs);
IppStatus ippsAbs_32f_I(Ipp32f* srcDst, int len);
IppStatus ippsDivC_32f_I(Ipp32f value, Ipp32f* srcDst, int len);
IppStatus ippsMulC_32f(const Ipp32f* src, Ipp32f value, Ipp32f* dst, int len);
IppStatus ippsMulC_32f_I(Ipp32f value, Ipp32f* srcDst, int len);
IppStatus ippsMul_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len);
IppStatus ippsAdd_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len);
IppStatus ippsAdd_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len);
// dst = src2 - src1: second minus first.
IppStatus ippsSub_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len);
IppStatus ippsAddProductC_32f(const Ipp32f* src, Ipp32f value, Ipp32f* srcDst, int len);
// Reversal into a distinct buffer.
IppStatus ippsFlip_32f(const Ipp32f* src, Ipp32f* dst, int len);
IppStatus ippsSampleDown_32f(const Ipp32f* src, int srcLen, Ipp32f* dst, int* dstLen, int factor, int* phase);
IppStatus ippsSampleUp_32f(const Ipp32f* src, int srcLen, Ipp32f* dst, int* dstLen, int factor, int* phase);

// Memory: len floats 32-byte aligned, through the first hook; ippsFree accepts null.
Ipp32f* ippsMalloc_32f(int len);
void ippsFree(void* block);

// Real FFT of 2^order points. Perm layout: [R0, R(N/2), Re1, Im1, ..., Re(N/2-1), Im(N/2-1)].
// A null work buffer uses the transform's own; calls on one transform are serialised by the
// caller.
IppStatus ippsFFTInitAlloc_R_32f(IppsFFTSpec_R_32f** spec, int order, int flag, IppHintAlgorithm hint);
IppStatus ippsFFTFree_R_32f(IppsFFTSpec_R_32f* spec);
IppStatus ippsFFTFwd_RToPerm_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer);
IppStatus ippsFFTInv_PermToR_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer);
// Complex product of two Perm spectra of len floats.
IppStatus ippsMulPerm_32f(const Ipp32f* src1, const Ipp32f* src2, Ipp32f* dst, int len);

// FIR filter, state carried across calls; a null delay line starts from zeros.
IppStatus ippsFIRInitAlloc_32f(IppsFIRState_32f** state, const Ipp32f* taps, int tapsLen, const Ipp32f* delayLine);
IppStatus ippsFIR_32f(const Ipp32f* src, Ipp32f* dst, int len, IppsFIRState_32f* state);
IppStatus ippsFIRFree_32f(IppsFIRState_32f* state);
// New taps (as many as the state was made for) and a new delay line (null: zeros); neither
// allocates.
IppStatus ippsFIRSetTaps_32f(const Ipp32f* taps, IppsFIRState_32f* state);
IppStatus ippsFIRSetDlyLine_32f(IppsFIRState_32f* state, const Ipp32f* delayLine);

// IIR filter of the given order: taps b0..bN then a0..aN, normalised by a0; state carried.
IppStatus ippsIIRInitAlloc_32f(IppsIIRState_32f** state, const Ipp32f* taps, int order, const Ipp32f* delayLine);
IppStatus ippsIIR_32f(const Ipp32f* src, Ipp32f* dst, int len, IppsIIRState_32f* state);
IppStatus ippsIIRFree_32f(IppsIIRState_32f* state);
// Several channels, each through its own state, in one call: third-order filters run four
// channels to a vector (two or three left over share one), and every channel gets the bits
// ippsIIR_32f would give it. A channel may
// be filtered in place; no two channels share a buffer or a state. Nothing is filtered when an
// argument is null.
IppStatus ippsIIRChannels_32f(const Ipp32f* const* src, Ipp32f* const* dst, int len, IppsIIRState_32f* const* states,
                              int channels);
