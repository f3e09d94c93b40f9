// Software tracing. A driver's trace header defines WPP_CONTROL_GUIDS with its flags and then
// includes this file; messages go with level, flag and thread into an in-memory ring that
// doubles as the in-flight recorder. Formats are printf-style; %S and %ws take UTF-16 text.
#pragma once

#include "wdm.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

#define WPP_DEFINE_CONTROL_GUID(name, guid, bits) bits
#define WPP_DEFINE_BIT(name) name,
#ifdef WPP_CONTROL_GUIDS
enum KorvelWppFlag : ULONG { WPP_CONTROL_GUIDS KorvelWppFlagCount };
#endif

void KorvelWppInit(PVOID driverObject, PVOID registryPath);
void KorvelWppCleanup(PVOID driverObject);
void KorvelTraceMessage(UCHAR level, ULONG flag, const char* format, ...);

#define WPP_INIT_TRACING(driverObject, registryPath) KorvelWppInit((driverObject), (registryPath))
#define WPP_CLEANUP(driverObject) KorvelWppCleanup((driverObject))
#define DoTraceMessage(flag, ...) KorvelTraceMessage(TRACE_LEVEL_INFORMATION, (ULONG)(flag), __VA_ARGS__)
#define DoTraceLevelMessage(level, flag, ...) KorvelTraceMessage((UCHAR)(level), (ULONG)(flag), __VA_ARGS__)
#define TraceEvents(level, flag, ...) KorvelTraceMessage((UCHAR)(level), (ULONG)(flag), __VA_ARGS__)
