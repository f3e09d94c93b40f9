// Bounded string formatting and copying. Results are always terminated; truncation is
// STATUS_BUFFER_OVERFLOW. In the W forms %s is wide and %S narrow, in the A forms the reverse;
// %ws and %hs name the width explicitly.
#pragma once

#include <cstdarg>

#include "wdm.h"

#define NTSTRSAFE_MAX_CCH 2147483647

NTSTATUS RtlStringCchPrintfW(PWSTR destination, size_t cchDest, PCWSTR format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR destination, size_t cbDest, PCWSTR format, ...);
NTSTATUS RtlStringCchPrintfA(PSTR destination, size_t cchDest, PCSTR format, ...);
NTSTATUS RtlStringCbPrintfA(PSTR destination, size_t cbDest, PCSTR format, ...);
NTSTATUS RtlStringCchVPrintfW(PWSTR destination, size_t cchDest, PCWSTR format, va_list args);
NTSTATUS RtlStringCchVPrintfA(PSTR destination, size_t cchDest, PCSTR format, va_list args);

NTSTATUS RtlStringCchLengthW(PCWSTR string, size_t cchMax, size_t* length);
NTSTATUS RtlStringCbLengthW(PCWSTR string, size_t cbMax, size_t* length);
NTSTATUS RtlStringCchLengthA(PCSTR string, size_t cchMax, size_t* length);
NTSTATUS RtlStringCbLengthA(PCSTR string, size_t cbMax, size_t* length);

NTSTATUS RtlStringCchCopyW(PWSTR destination, size_t cchDest, PCWSTR source);
NTSTATUS RtlStringCbCopyW(PWSTR destination, size_t cbDest, PCWSTR source);
NTSTATUS RtlStringCchCopyA(PSTR destination, size_t cchDest, PCSTR source);
NTSTATUS RtlStringCbCopyA(PSTR destination, size_t cbDest, PCSTR source);
NTSTATUS RtlStringCchCatW(PWSTR destination, size_t cchDest, PCWSTR source);
NTSTATUS RtlStringCbCatW(PWSTR destination, size_t cbDest, PCWSTR source);
NTSTATUS RtlStringCchCatA(PSTR destination, size_t cchDest, PCSTR source);
NTSTATUS RtlStringCbCatA(PSTR destination, size_t cbDest, PCSTR source);
