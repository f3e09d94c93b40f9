// The feedback arithmetic of UAC2 render streams on top of the UAC1 one: 4-byte 16.16 values
// at high speed, and the step rule that answers a device which reports its rate in steps of
// 500 / UrbLengthMs Hz. DISPATCH_LEVEL, no allocation.
#pragma once

#include "uac1/Uac1StreamPacing.h"

// 16.16 samples per packet interval for one 4-byte feedback packet, with the truncated
// values of common devices replaced by their exact counterparts.
ULONG Uac2FeedbackValue(const UCHAR* Bytes);

// An average exactly one step away from nominal is taken as twice that step away.
ULONG Uac2StepRule(ULONG Average, ULONG Nominal, ULONG UrbLengthMs);

// A feedback average of values ValueBytes wide: 3 (10.14, full speed) or 4 (16.16, high speed).
Uac1FeedbackAverage Uac2FeedbackAverage(ULONG NominalRate, ULONG PacketsPerFrame, ULONG ValueBytes);

// The new rate estimate from one feedback URB's average: the step rule, then at most what the
// render buffer holds; Current when no value was accepted.
ULONG Uac2FeedbackResult(const Uac1FeedbackAverage& Average, ULONG NominalRate, ULONG UrbLengthMs, ULONG Current);
