// UAC2 feedback arithmetic; non-paged, called at DISPATCH_LEVEL.
#include "uac2/Uac2StreamPacing.h"

namespace {

constexpr ULONG kStepNumerator = 500;

// received 16.16 value, exact value (5.5125, 5.45, 5.575, 11.025 ... samples per packet)
constexpr FeedbackFix kFeedbackFixes[] = {
    {0x58380, 0x58334}, {0x57380, 0x57334},   {0x59380, 0x59334},   {0xB0640, 0xB0667},   {0xAF640, 0xAF667},
    {0xB1640, 0xB1667}, {0x160C60, 0x160CCD}, {0x15FC60, 0x15FCCD}, {0x161C60, 0x161CCD},
};

}  // namespace

ULONG Uac2FeedbackValue(const UCHAR* Bytes) {
  // The four bytes are read little-endian. The assembled 16.16 value is then matched against the
  // table, which replaces known truncated readings with exact ones.
  const ULONG value = ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8) | (ULONG(Bytes[2]) << 16) | (ULONG(Bytes[3]) << 24);
  return ReplaceTruncatedFeedback(value, kFeedbackFixes, ARRAYSIZE(kFeedbackFixes));
}

ULONG Uac2StepRule(ULONG Average, ULONG Nominal, ULONG UrbLengthMs) {
  // The step is 500 / UrbLengthMs in integer division, with 0 treated as 1. For example,
  // UrbLengthMs 8 gives a step of 62, so an average of Nominal + 62 becomes Nominal + 124, while
  // Nominal + 61 or Nominal + 63 passes unchanged.
  const LONG step = LONG(kStepNumerator / (UrbLengthMs == 0 ? 1 : UrbLengthMs));
  // The unsigned subtraction cast to LONG yields a signed distance, so an average below nominal
  // can match -step.
  const LONG distance = LONG(Average - Nominal);
  if (distance == step || distance == -step) {
    return 2 * Average - Nominal;
  }
  return Average;
}

// Four-byte values go through the 16.16 reader and its truncation table; any other width uses the
// UAC1 reader.
Uac1FeedbackAverage Uac2FeedbackAverage(ULONG NominalRate, ULONG PacketsPerFrame, ULONG ValueBytes) {
  return Uac1FeedbackAverage(NominalRate, PacketsPerFrame, ValueBytes,
                             ValueBytes == 4 ? Uac2FeedbackValue : Uac1FeedbackValue);
}

ULONG Uac2FeedbackResult(const Uac1FeedbackAverage& Average, ULONG NominalRate, ULONG UrbLengthMs, ULONG Current) {
  if (!Average.Accepted()) {
    return Current;
  }
  // The buffer clamp comes after the step rule, which may double a step past it.
  const ULONG rate = Uac2StepRule(Average.Mean(), NominalRate, UrbLengthMs);
  return rate > Average.Highest() ? Average.Highest() : rate;
}
