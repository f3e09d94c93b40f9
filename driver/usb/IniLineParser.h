// Parser of one INI line "key = token, token ; comment" into a registry value. Pure: works
// on the line bytes only, so it can be exercised without a file.
#pragma once

#include <portcls.h>

constexpr ULONG kIniLineBytes = 4098;  // line buffer: 4097 bytes of a line and room for CR LF
constexpr ULONG kIniMaxLineLength = 4096;
constexpr ULONG kIniMaxData = 1024;

enum class IniLineKind {
  Numeric,  // [VERSION]: every token is a number, short limits
  Value,    // device sections: numbers and text
};

struct IniParsedLine {
  WCHAR Key[128];
  UCHAR Data[kIniMaxData];
  ULONG DataLength;
  ULONG Type;            // REG_BINARY or REG_SZ
  ULONG FirstTokenSize;  // bytes the first token added (1 or 4; 0 when none)
};

// Parses line[0 .. length); STATUS_UNSUCCESSFUL for blank, comment and malformed lines and for
// any key, token or data beyond its limit.
NTSTATUS ParseIniLine(const UCHAR* line, ULONG length, IniLineKind kind, IniParsedLine* out);

// "0x..." hexadecimal, a leading digit decimal, anything else 0; wraps at 32 bits.
ULONG ParseIniNumber(const char* token, ULONG length);
