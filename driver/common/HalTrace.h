// Tracing of the HALs (class and chip), their parsers, units and streams and the HAL factory.
#pragma once

#include "common/DriverTrace.h"

#define HalTraceError(...) TraceError(TRACE_HAL, __VA_ARGS__)
#define HalTraceInfo(...) TraceInfo(TRACE_HAL, __VA_ARGS__)
