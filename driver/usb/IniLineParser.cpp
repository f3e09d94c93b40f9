// One INI line into a registry value. Every index stays below the line length, and every
// limit refuses the line instead of cutting it.
#include "usb/IniLineParser.h"

namespace {

// Turns one line of bytes into an IniParsedLine. ParseIniLine finds the key and the '=', splits
// the rest on blanks and commas, and hands each token to AppendToken. AppendToken adds the token
// to Data as one byte, as four little-endian bytes or as UTF-16 text. The line kind selects the
// key and token caps in Limits.
constexpr UCHAR kCr = 13;

struct Limits {
  ULONG KeyChars;
  ULONG TokenChars;
};

constexpr Limits kNumericLimits = {31, 19};
constexpr Limits kValueLimits = {127, 79};

bool IsBlank(UCHAR c) { return c == ' ' || c == '\t'; }
bool IsDigit(UCHAR c) { return c >= '0' && c <= '9'; }
bool EndsKey(UCHAR c) { return c == '\t' || c == ' ' || c == '=' || c == kCr; }
bool EndsToken(UCHAR c) { return c == '\t' || c == kCr || c == ' ' || c == ';' || c == ','; }
bool EndsLine(UCHAR c) { return c == kCr || c == ';'; }

ULONG HexDigit(char c) {
  if (c >= 'a' && c <= 'f') return static_cast<ULONG>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<ULONG>(c - 'A' + 10);
  return static_cast<ULONG>(c - '0');
}

bool AppendBytes(IniParsedLine* out, const void* bytes, ULONG count) {
  if (count > kIniMaxData - out->DataLength) return false;
  RtlCopyMemory(out->Data + out->DataLength, bytes, count);
  out->DataLength += count;
  return true;
}

// Adds one token's data; false when it would pass the data limit.
bool AppendToken(const UCHAR* token, ULONG length, IniLineKind kind, IniParsedLine* out) {
  const char* text = reinterpret_cast<const char*>(token);
  // A four-character token beginning 0x is a single byte: "0x1F" adds one byte, while "0x100" is a
  // four-byte number.
  const bool isByte = length == 4 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
  // In numeric lines even a text token counts as a number, and ParseIniNumber gives it 0.
  const bool isNumber = isByte || IsDigit(token[0]) || kind == IniLineKind::Numeric;
  const ULONG before = out->DataLength;
  bool fits;
  if (isByte) {
    const UCHAR value = static_cast<UCHAR>(ParseIniNumber(text, length));
    fits = AppendBytes(out, &value, 1);
  } else if (isNumber) {
    const ULONG value = ParseIniNumber(text, length);
    const UCHAR le[4] = {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                         static_cast<UCHAR>(value >> 24)};
    fits = AppendBytes(out, le, sizeof(le));
  } else {
    // Text takes two bytes per character, and this one check makes every append in the loop fit.
    fits = length <= (kIniMaxData - out->DataLength) / 2;
    for (ULONG i = 0; fits && i < length; ++i) {
      const UCHAR wide[2] = {token[i], 0};
      AppendBytes(out, wide, sizeof(wide));
    }
  }
  if (!fits) return false;
  // Type follows the latest token, so a line mixing numbers and text is typed by its last token.
  out->Type = isNumber ? REG_BINARY : REG_SZ;
  // Only the token that found Data empty sets FirstTokenSize.
  if (before == 0) out->FirstTokenSize = out->DataLength;
  return true;
}

}  // namespace

ULONG ParseIniNumber(const char* token, ULONG length) {
  ULONG value = 0;
  if (length > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    // For "0x1F": 1 * 16 + 15 = 31.
    for (ULONG i = 2; i < length; ++i) value = value * 16 + HexDigit(token[i]);
  } else if (length > 0 && IsDigit(static_cast<UCHAR>(token[0]))) {
    for (ULONG i = 0; i < length; ++i) value = value * 10 + static_cast<ULONG>(token[i] - '0');
  }
  return value;
}

NTSTATUS ParseIniLine(const UCHAR* line, ULONG length, IniLineKind kind, IniParsedLine* out) {
  const Limits limits = kind == IniLineKind::Numeric ? kNumericLimits : kValueLimits;
  RtlZeroMemory(out, sizeof(*out));
  out->Type = REG_BINARY;

  ULONG i = 0;
  while (i < length && line[i] == ' ') ++i;
  // A line of only spaces, or one whose first non-space is CR or ';', is blank or a comment; tabs
  // are not skipped here.
  if (i >= length || EndsLine(line[i])) return STATUS_UNSUCCESSFUL;

  const ULONG keyStart = i;
  while (i < length && !EndsKey(line[i])) ++i;
  const ULONG keyChars = i - keyStart;
  if (keyChars == 0 || keyChars > limits.KeyChars) return STATUS_UNSUCCESSFUL;
  // Each byte widens to one WCHAR; the zeroed struct terminates the key.
  for (ULONG k = 0; k < keyChars; ++k) out->Key[k] = line[keyStart + k];

  while (i < length && line[i] != '=' && line[i] != kCr) ++i;
  if (i >= length || line[i] != '=') return STATUS_UNSUCCESSFUL;
  ++i;

  for (;;) {
    while (i < length && (IsBlank(line[i]) || line[i] == ',')) ++i;
    const ULONG tokenStart = i;
    while (i < length && !EndsToken(line[i])) ++i;
    const ULONG tokenChars = i - tokenStart;
    // Checked before appending; an empty token between commas adds nothing.
    if (tokenChars > limits.TokenChars) return STATUS_UNSUCCESSFUL;
    if (tokenChars > 0 && !AppendToken(line + tokenStart, tokenChars, kind, out)) return STATUS_UNSUCCESSFUL;
    // The value ends at CR, at ';' or at the end of the bytes.
    if (i >= length || EndsLine(line[i])) break;
  }
  return STATUS_SUCCESS;
}
