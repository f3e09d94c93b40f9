// Tracing of the unit model, stream engines, USB streams and configuration.
#pragma once

#include "common/DriverTrace.h"

#define CoreTrace(level, ...) DoTraceLevelMessage((level), TRACE_STREAM, __VA_ARGS__)
