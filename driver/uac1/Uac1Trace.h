// Tracing of the UAC1 HAL, its parsers, units and streams and the HAL factory.
#pragma once

#include "DriverTrace.h"

#define Uac1TraceError(...) TraceError(TRACE_HAL, __VA_ARGS__)
#define Uac1TraceInfo(...) TraceInfo(TRACE_HAL, __VA_ARGS__)
