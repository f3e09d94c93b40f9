/*
 * Converts between the SDK's NUL-terminated UTF-16 and UTF-8 by way of code points: utf8_of joins
 * surrogate pairs and writes each code point with put_utf8, while utf16_of decodes one UTF-8
 * sequence at a time with decode_at and writes it with put_utf16. Malformed input never fails; it
 * becomes U+FFFD.
 */
#include "utf16.h"

#include <cstdint>

namespace standin {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
    return;
  }
  // tail counts continuation bytes; U+00E9 gives tail 1, lead 0xC0|0x03 = 0xC3, then 0x80|0x29 =
  // 0xA9.
  const int tail = cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
  static constexpr unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[tail] | (cp >> (6 * tail)));
  for (int shift = 6 * (tail - 1); shift >= 0; shift -= 6) out += static_cast<char>(0x80 | ((cp >> shift) & 0x3F));
}

void put_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
    return;
  }
  // U+1F600 leaves 0xF600, giving 0xD83D then 0xDE00.
  cp -= 0x10000;
  out += static_cast<char16_t>(0xD800 | (cp >> 10));
  out += static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
}

// The code point of the valid UTF-8 sequence at text[at] and its length; length 0 when none.
struct Decoded {
  char32_t cp = kReplacement;
  std::size_t length = 0;
};

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  if (length == 0 || at + length > text.size()) return {};
  // 0x7F >> length keeps the lead's payload bits: five for two bytes, four for three, three for
  // four.
  char32_t cp = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, values past U+10FFFF and encoded surrogates.
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

}  // namespace

std::string utf8_of(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    const char16_t unit = *text;
    // The terminator is no low surrogate, so a trailing high surrogate never reads past it.
    if (unit >= 0xD800 && unit <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[1]} - 0xDC00));
      ++text;
    } else {
      put_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
    }
  }
  return out;
}

std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    put_utf16(out, decoded.cp);
    // Each bad byte yields one U+FFFD, so a sequence cut off after two bytes gives two.
    at += decoded.length == 0 ? 1 : decoded.length;
  }
  return out;
}

}  // namespace standin
