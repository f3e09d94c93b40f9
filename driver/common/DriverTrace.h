// The driver's trace provider and its flags; messages lead with "Class::Method".
#pragma once

// Defines the driver's WPP provider and its six flag bits, one per component, so a listener can
// enable tracing component by component.
#define WPP_CONTROL_GUIDS                                                                                      \
  WPP_DEFINE_CONTROL_GUID(KorvelUsbAudio, (5b3f3c1e, 2a47, 4d0b, 9a61, 7e0c4d2b8f13),                          \
                          WPP_DEFINE_BIT(TRACE_ADAPTER) WPP_DEFINE_BIT(TRACE_USBDEV) WPP_DEFINE_BIT(TRACE_HAL) \
                              WPP_DEFINE_BIT(TRACE_STREAM) WPP_DEFINE_BIT(TRACE_UNIT) WPP_DEFINE_BIT(TRACE_MINIPORT))

#include <wpp_trace.h>

// Each macro fixes the level and leaves the flag to the caller; HalTrace.h and CoreTrace.h bind
// the flag for their components.
#define TraceError(flag, ...) DoTraceLevelMessage(TRACE_LEVEL_ERROR, flag, __VA_ARGS__)
#define TraceInfo(flag, ...) DoTraceLevelMessage(TRACE_LEVEL_INFORMATION, flag, __VA_ARGS__)
#define TraceVerbose(flag, ...) DoTraceLevelMessage(TRACE_LEVEL_VERBOSE, flag, __VA_ARGS__)
