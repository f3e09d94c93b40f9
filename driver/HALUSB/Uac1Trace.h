// Tracing of the UAC1 HAL, its parsers, units and streams and the HAL factory.
#pragma once

#include <wpp_trace.h>

constexpr ULONG kTraceFlagUac1 = 0x00000010;

#define Uac1TraceError(...) DoTraceLevelMessage(TRACE_LEVEL_ERROR, kTraceFlagUac1, __VA_ARGS__)
#define Uac1TraceInfo(...) DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, kTraceFlagUac1, __VA_ARGS__)
