// Run-time library: counted strings, bounded formatting and copying, GUID text, versions.
#include <ntstrsafe.h>

#include "Format.h"
#include "Layer.h"

using namespace platform::detail;

namespace {

constexpr ULONG kStringTag = 'grtS';  // "Strg": strings the library allocates for callers
// The version each reset restores; RtlIsNtDdiVersionAvailable compares requests against
// gOsVersion, which SetOsVersion may replace until the next reset.
constexpr ULONG kDefaultOsVersion = 0x0A000000;
ULONG gOsVersion = kDefaultOsVersion;

// Called through the module registry between runs; the reported OS version is the only state this
// library keeps.
void ResetRtl() { gOsVersion = kDefaultOsVersion; }
// The library holds no resources of its own, so it adds no problems to the list.
void CheckRtl(std::vector<std::string>&) {}
// Registration happens during static initialisation; the flag itself is never read.
const bool gRegistered = RegisterModule({"rtl", ResetRtl, CheckRtl});

// Counts UTF-16 units up to the terminating zero; the caller must pass a non-null, terminated
// string.
size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Only ASCII a to z are folded; every other unit, accented letters included, comes back unchanged,
// so case-insensitive comparison here covers only those letters.
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

// Writes at most cch - 1 characters plus a terminator and reports truncation. Example: text
// "hello" with cch 4 copies "hel", puts the zero at index 3 and returns STATUS_BUFFER_OVERFLOW, so
// the destination is terminated even when cut short.
template <class Char>
NTSTATUS CopyBounded(Char* destination, size_t cch, const std::basic_string<Char>& text) {
  // A zero count leaves no room for the terminator, and counts above the strsafe maximum are
  // rejected before anything is written.
  if (!destination || cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  size_t n = std::min(text.size(), cch - 1);
  std::memcpy(destination, text.data(), n * sizeof(Char));
  destination[n] = 0;
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Looks for the terminator within the first cchMax characters. The output length is zeroed first,
// so callers see 0 on any failure. A string with no zero in range fails with
// STATUS_INVALID_PARAMETER instead of being read past cchMax.
template <class Char>
NTSTATUS LengthBounded(const Char* string, size_t cchMax, size_t* length) {
  if (length) *length = 0;
  if (!string || cchMax > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  for (size_t i = 0; i < cchMax; ++i) {
    if (string[i] == 0) {
      if (length) *length = i;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Appends source after the existing terminated contents, truncating like CopyBounded to what
// remains of cch. A destination with no terminator within cch fails before anything is written,
// and a null source appends nothing.
template <class Char>
NTSTATUS CatBounded(Char* destination, size_t cch, const Char* source) {
  size_t existing;
  if (!NT_SUCCESS(LengthBounded(destination, cch, &existing))) return STATUS_INVALID_PARAMETER;
  std::basic_string<Char> text;
  for (const Char* s = source; s && *s; ++s) text.push_back(*s);
  // cch - existing is at least 1 because LengthBounded found the zero at an index below cch, so
  // CopyBounded always has room for the terminator.
  return CopyBounded(destination + existing, cch - existing, text);
}

// Null sources become empty strings, so the copy functions then write just a terminator.
std::u16string Copy(PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }
std::string Copy(PCSTR s) { return s ? std::string(s) : std::string(); }

// Paged pool under the library's tag; descriptors filled this way are released with
// RtlFreeUnicodeString.
PWCH AllocateWide(size_t bytes) { return static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kStringTag)); }

// Returns the digit value for 0-9 and either case of a-f, or -1; RtlUnicodeStringToInteger also
// uses it and rejects digits not below its base.
int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads exactly digits hex characters, most significant first, with no length or terminator check,
// so the caller guarantees the characters exist. Example: "1A" with 2 digits gives 0x1A = 26, and
// any non-hex character returns false.
bool ParseHex(const WCHAR* text, int digits, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return false;
    *value = (*value << 4) | static_cast<uint64_t>(v);
  }
  return true;
}

}  // namespace

namespace platform {
// Lets tests choose the version that RtlIsNtDdiVersionAvailable compares against, until the next
// reset restores the default.
void SetOsVersion(ULONG ntddiVersion) { gOsVersion = ntddiVersion; }
}  // namespace platform

// A version counts as available when the configured one is at least as high.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG version) { return gOsVersion >= version ? TRUE : FALSE; }

// Points the counted string at the caller's buffer without copying it; Length excludes the
// terminator and MaximumLength includes it. Example: "abc" gives Length 6 and MaximumLength 8. The
// USHORT casts truncate lengths beyond that range.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  size_t bytes = WideLength(source) * sizeof(WCHAR);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  destination->Buffer = const_cast<PWCH>(source);
}

// Same as the wide form with single-byte units: "abc" gives Length 3 and MaximumLength 4.
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  if (!source) {
    destination->Length = destination->MaximumLength = 0;
    destination->Buffer = nullptr;
    return;
  }
  size_t bytes = std::strlen(source);
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 1);
  destination->Buffer = const_cast<PCHAR>(source);
}

// Compares unit by unit over the shorter length; the first differing unit decides, otherwise the
// shorter string sorts first. Example: "ab" against "abc" returns 2 - 3 = -1. Only the sign is
// meaningful; the magnitude is a unit or length difference.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
  for (size_t i = 0; i < std::min(na, nb); ++i) {
    WCHAR ca = caseInsensitive ? Upcase(a->Buffer[i]) : a->Buffer[i];
    WCHAR cb = caseInsensitive ? Upcase(b->Buffer[i]) : b->Buffer[i];
    if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
  }
  return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

// Checking Length first settles strings of different sizes without a scan.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
  return a->Length == b->Length && RtlCompareUnicodeString(a, b, caseInsensitive) == 0 ? TRUE : FALSE;
}

// Copies as much of source as fits in the destination's MaximumLength and terminates only when a
// spare unit remains. A null source or source buffer empties the destination but leaves its buffer
// untouched.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (!source || !source->Buffer) {
    destination->Length = 0;
    return;
  }
  USHORT bytes = std::min(source->Length, destination->MaximumLength);
  // memmove tolerates source and destination buffers that overlap.
  std::memmove(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  if (bytes + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// All or nothing: when the combined length would exceed MaximumLength, nothing is copied. Lengths
// are in bytes, so the copy offset is computed on a char pointer rather than on the WCHAR buffer.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (static_cast<size_t>(destination->Length) + source->Length > destination->MaximumLength)
    return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer, source->Length);
  destination->Length = static_cast<USHORT>(destination->Length + source->Length);
  // The terminator is written only when a unit is left over after the new length.
  if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength)
    destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

// Wraps the terminated source in a counted view and appends that, so a null source appends
// nothing.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, source);
  return RtlAppendUnicodeStringToString(destination, &s);
}

// Meant for strings whose buffers came from pool, such as those the conversions here allocate; the
// descriptor is reset, so a second call frees nothing.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// Same as the Unicode form, for ANSI strings filled by RtlUnicodeStringToAnsiString.
void RtlFreeAnsiString(PANSI_STRING string) {
  if (string->Buffer) ExFreePool(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return Upcase(c); }

// With allocateDestination, a new buffer one unit longer than source is taken and terminated;
// otherwise the caller's buffer must hold source->Length bytes and receives no terminator. Folding
// is ASCII only, through Upcase.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source, BOOLEAN allocateDestination) {
  if (allocateDestination) {
    destination->Buffer = AllocateWide(source->Length + sizeof(WCHAR));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>(source->Length + sizeof(WCHAR));
  } else if (destination->MaximumLength < source->Length) {
    return STATUS_BUFFER_OVERFLOW;
  }
  size_t n = source->Length / sizeof(WCHAR);
  for (size_t i = 0; i < n; ++i) destination->Buffer[i] = Upcase(source->Buffer[i]);
  destination->Length = source->Length;
  if (allocateDestination) destination->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// Narrows each unit to a byte: units below 0x80 keep their value and every other unit becomes '?'.
// When a caller buffer is too small, as many characters as fit go before the terminator and
// STATUS_BUFFER_OVERFLOW is returned; for example, MaximumLength 4 with a 6-unit source writes 3
// characters and a zero.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source, BOOLEAN allocateDestination) {
  size_t n = source->Length / sizeof(WCHAR);
  NTSTATUS status = STATUS_SUCCESS;
  if (allocateDestination) {
    destination->Buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, n + 1, kStringTag));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>(n + 1);
  } else if (destination->MaximumLength <= n) {
    // With no room even for the terminator, nothing is written.
    if (destination->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
    n = destination->MaximumLength - 1;
    status = STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = source->Buffer[i];
    destination->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  destination->Buffer[n] = 0;
  destination->Length = static_cast<USHORT>(n);
  return status;
}

// Widens each byte as unsigned, so bytes 0x80 to 0xFF become units of the same value. A caller
// buffer needs source->Length * 2 bytes, and the terminator is added only when a unit remains
// beyond that.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, PCANSI_STRING source, BOOLEAN allocateDestination) {
  size_t n = source->Length;
  if (allocateDestination) {
    destination->Buffer = AllocateWide((n + 1) * sizeof(WCHAR));
    if (!destination->Buffer) return STATUS_NO_MEMORY;
    destination->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
  } else if (destination->MaximumLength < n * sizeof(WCHAR)) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < n; ++i) destination->Buffer[i] = static_cast<unsigned char>(source->Buffer[i]);
  destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[n] = 0;
  return STATUS_SUCCESS;
}

// Requires exactly 38 units, with braces at both ends and dashes at 9, 14, 19 and 24. The result
// is copied to guid only after every field has parsed, so any failure leaves guid untouched.
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING string, GUID* guid) {
  // Only the braced form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} is accepted.
  if (!string || !string->Buffer || string->Length != 38 * sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  const WCHAR* s = string->Buffer;
  if (s[0] != u'{' || s[37] != u'}' || s[9] != u'-' || s[14] != u'-' || s[19] != u'-' || s[24] != u'-')
    return STATUS_INVALID_PARAMETER;
  uint64_t v;
  GUID out;
  // The first three groups fill Data1, Data2 and Data3 from their 8, 4 and 4 digits.
  if (!ParseHex(s + 1, 8, &v)) return STATUS_INVALID_PARAMETER;
  out.Data1 = static_cast<ULONG>(v);
  if (!ParseHex(s + 10, 4, &v)) return STATUS_INVALID_PARAMETER;
  out.Data2 = static_cast<USHORT>(v);
  if (!ParseHex(s + 15, 4, &v)) return STATUS_INVALID_PARAMETER;
  out.Data3 = static_cast<USHORT>(v);
  // Start indexes of the eight two-digit bytes: two in the group after the third dash, then six
  // after the fourth, skipping the dash at 24.
  static const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(s + offsets[i], 2, &v)) return STATUS_INVALID_PARAMETER;
    out.Data4[i] = static_cast<UCHAR>(v);
  }
  *guid = out;
  return STATUS_SUCCESS;
}

// Formats the braced, upper-case form into a 39-unit stack buffer (38 characters plus terminator)
// and returns a pool copy for the caller to free with RtlFreeUnicodeString.
NTSTATUS RtlStringFromGUID(REFGUID guid, PUNICODE_STRING string) {
  WCHAR text[39];
  RtlStringCchPrintfW(text, 39, u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                      guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                      guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  string->Buffer = AllocateWide(sizeof(text));
  if (!string->Buffer) return STATUS_NO_MEMORY;
  std::memcpy(string->Buffer, text, sizeof(text));
  // Length excludes the terminator, while MaximumLength covers all 39 units.
  string->Length = 38 * sizeof(WCHAR);
  string->MaximumLength = sizeof(text);
  return STATUS_SUCCESS;
}

// Base 0 means decimal, and only 2, 8, 10 and 16 are accepted. Digits come out least significant
// first and are inserted at the front; the do-while makes a zero value yield "0". Example: 255 in
// base 16 yields "FF".
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<WCHAR>(u"0123456789ABCDEF"[value % base]));
    value /= base;
  } while (value);
  // The caller's buffer must hold the digits plus a terminator; otherwise nothing is written.
  if ((text.size() + 1) * sizeof(WCHAR) > string->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(string->Buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  string->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

// Skips leading spaces and takes one optional sign. With base 0 it recognises lower-case 0x, 0o
// and 0b prefixes and otherwise uses decimal. Parsing stops quietly at the first character that is
// not a digit of the base, and every path returns success; an empty string yields 0. Example: "
// -0x1F" gives 31 negated as a two's-complement ULONG.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  size_t n = string->Length / sizeof(WCHAR), i = 0;
  while (i < n && string->Buffer[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (string->Buffer[i] == u'-' || string->Buffer[i] == u'+')) negative = string->Buffer[i++] == u'-';
  if (base == 0) {
    base = 10;
    // A lone 0 stays decimal, because a prefix needs two units.
    if (i + 1 < n && string->Buffer[i] == u'0') {
      WCHAR p = string->Buffer[i + 1];
      if (p == u'x')
        base = 16;
      else if (p == u'o')
        base = 8;
      else if (p == u'b')
        base = 2;
      if (base != 10) i += 2;
    }
  }
  ULONG result = 0;
  for (; i < n; ++i) {
    int v = HexValue(string->Buffer[i]);
    // HexValue also matches a-f, so this check keeps base 10 from accepting letters.
    if (v < 0 || static_cast<ULONG>(v) >= base) break;
    result = result * base + static_cast<ULONG>(v);
  }
  *value = negative ? static_cast<ULONG>(-static_cast<LONG>(result)) : result;
  return STATUS_SUCCESS;
}

// Returns how many leading bytes match: length when the blocks are identical, and 0 when length is
// 0.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  auto* pa = static_cast<const unsigned char*>(a);
  auto* pb = static_cast<const unsigned char*>(b);
  SIZE_T i = 0;
  while (i < length && pa[i] == pb[i]) ++i;
  return i;
}

// ---------------------------------------------------------------------------------------------
// Bounded strings
NTSTATUS RtlStringCchVPrintfW(PWSTR destination, size_t cchDest, PCWSTR format, va_list args) {
  // Formats the whole text first; CopyBounded then truncates it to cchDest and terminates it.
  return CopyBounded(destination, cchDest, FormatWide(format, args));
}

NTSTATUS RtlStringCchVPrintfA(PSTR destination, size_t cchDest, PCSTR format, va_list args) {
  return CopyBounded(destination, cchDest, FormatNarrow(format, args));
}

NTSTATUS RtlStringCchPrintfW(PWSTR destination, size_t cchDest, PCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlStringCchVPrintfW(destination, cchDest, format, args);
  va_end(args);
  return status;
}

// The byte count becomes a character count, dropping an odd trailing byte.
NTSTATUS RtlStringCbPrintfW(PWSTR destination, size_t cbDest, PCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlStringCchVPrintfW(destination, cbDest / sizeof(WCHAR), format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchPrintfA(PSTR destination, size_t cchDest, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlStringCchVPrintfA(destination, cchDest, format, args);
  va_end(args);
  return status;
}

// Narrow characters are one byte each, so cbDest passes through unchanged.
NTSTATUS RtlStringCbPrintfA(PSTR destination, size_t cbDest, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  NTSTATUS status = RtlStringCchVPrintfA(destination, cbDest, format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchLengthW(PCWSTR string, size_t cchMax, size_t* length) {
  return LengthBounded(string, cchMax, length);
}
NTSTATUS RtlStringCchLengthA(PCSTR string, size_t cchMax, size_t* length) {
  return LengthBounded(string, cchMax, length);
}

// Scans in characters and converts the length found back to bytes, reporting 0 on failure.
NTSTATUS RtlStringCbLengthW(PCWSTR string, size_t cbMax, size_t* length) {
  size_t cch;
  NTSTATUS status = LengthBounded(string, cbMax / sizeof(WCHAR), &cch);
  if (length) *length = NT_SUCCESS(status) ? cch * sizeof(WCHAR) : 0;
  return status;
}

NTSTATUS RtlStringCbLengthA(PCSTR string, size_t cbMax, size_t* length) { return LengthBounded(string, cbMax, length); }

NTSTATUS RtlStringCchCopyW(PWSTR destination, size_t cchDest, PCWSTR source) {
  return CopyBounded(destination, cchDest, Copy(source));
}
NTSTATUS RtlStringCbCopyW(PWSTR destination, size_t cbDest, PCWSTR source) {
  // Byte count to characters, as in the other wide Cb forms.
  return CopyBounded(destination, cbDest / sizeof(WCHAR), Copy(source));
}
NTSTATUS RtlStringCchCopyA(PSTR destination, size_t cchDest, PCSTR source) {
  return CopyBounded(destination, cchDest, Copy(source));
}
NTSTATUS RtlStringCbCopyA(PSTR destination, size_t cbDest, PCSTR source) {
  return CopyBounded(destination, cbDest, Copy(source));
}
// The destination must already be terminated within cchDest, or the call fails without writing.
NTSTATUS RtlStringCchCatW(PWSTR destination, size_t cchDest, PCWSTR source) {
  return CatBounded(destination, cchDest, source);
}
NTSTATUS RtlStringCbCatW(PWSTR destination, size_t cbDest, PCWSTR source) {
  return CatBounded(destination, cbDest / sizeof(WCHAR), source);
}
NTSTATUS RtlStringCchCatA(PSTR destination, size_t cchDest, PCSTR source) {
  return CatBounded(destination, cchDest, source);
}
NTSTATUS RtlStringCbCatA(PSTR destination, size_t cbDest, PCSTR source) {
  return CatBounded(destination, cbDest, source);
}
