// Signal-processing primitives the driver calls: conversions between integer PCM and float,
// interleaving and vector arithmetic. Plain scalar loops the compiler can vectorise; safe at
// DISPATCH_LEVEL (nothing here allocates or blocks).
#pragma once

#include <cstdint>

typedef uint8_t Ipp8u;
typedef int16_t Ipp16s;
typedef int32_t Ipp32s;
typedef float Ipp32f;
typedef double Ipp64f;

typedef int IppStatus;
enum : IppStatus {
  ippStsNoErr = 0,
  ippStsSizeErr = -6,
  ippStsNullPtrErr = -8,
  ippStsFactorErr = -13,
};

typedef enum {
  ippRndZero = 0,  // toward zero
  ippRndNear = 1,  // to nearest, ties to even
} IppRoundMode;

// _Sfs: result = source x 2^(-scaleFactor), rounded as stated, saturated to the destination.
IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* src, Ipp32f* dst, int len, int scaleFactor);
IppStatus ippsConvert_24s32f(const Ipp8u* src, Ipp32f* dst, int len);
IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* src, Ipp32f* dst, int len, int scaleFactor);
IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* src, Ipp16s* dst, int len, IppRoundMode rnd, int scaleFactor);
IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* src, Ipp8u* dst, int len, int scaleFactor);
IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* src, Ipp32s* dst, int len, IppRoundMode rnd, int scaleFactor);

IppStatus ippsDeinterleave_32f(const Ipp32f* src, int channels, int frames, Ipp32f** dst);
IppStatus ippsInterleave_32f(const Ipp32f** src, int channels, int frames, Ipp32f* dst);

IppStatus ippsZero_32f(Ipp32f* dst, int len);
IppStatus ippsSet_32f(Ipp32f value, Ipp32f* dst, int len);
IppStatus ippsCopy_32f(const Ipp32f* src, Ipp32f* dst, int len);
IppStatus ippsMax_32f(const Ipp32f* src, int len, Ipp32f* max);
IppStatus ippsMin_32f(const Ipp32f* src, int len, Ipp32f* min);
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
