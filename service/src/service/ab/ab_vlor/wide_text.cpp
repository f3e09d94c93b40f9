/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. to_wide_name decodes each UTF-8
 * sequence with decode_utf8 and splits code points above U+FFFF into surrogate pairs. from_wide
 * rejoins the pairs and encodes them through append_utf8. Neither direction fails on malformed
 * input: it is replaced with U+FFFD.
 */
#include "service/ab/ab_vlor/wide_text.h"

#include <cstdint>

#include "utils/common/utf8.h"

namespace korvelServe::service::ab::ab_vlor {
namespace {

using korvelServe::append_utf8;

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[pos], advancing pos; malformed input gives U+FFFD and
// consumes one byte so decoding always makes progress.
char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
    min = 0x10000;
  } else
    return kReplacement;
  // A sequence cut off by the end of the text gives U+FFFD. At this point pos has moved past the
  // lead byte only, so the next call starts at the first continuation byte.
  if (text.size() - pos < static_cast<std::size_t>(extra)) return kReplacement;
  for (int i = 0; i < extra; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += extra;
  // Overlong forms, values past U+10FFFF and surrogate halves are replaced only after all their
  // bytes are consumed. For example, C0 80 decodes to 0, which is below min 0x80, so it becomes
  // U+FFFD rather than a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::optional<std::u16string> to_wide_name(std::string_view text) {
  std::u16string wide;
  // Each input byte yields at most one UTF-16 unit, and a four-byte sequence yields two, so this
  // reservation is never outgrown.
  wide.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = decode_utf8(text, pos);
    // Only a literal zero byte reaches this point, because an overlong zero is replaced in
    // decode_utf8.
    if (cp == 0) return std::nullopt;
    if (cp >= 0x10000) {
      // Traced for U+1F600: 0x1F600 - 0x10000 = 0xF600. Its top ten bits, 0x3D, give D83D, and its
      // low ten bits, 0x200, give DE00.
      wide += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      wide += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<char16_t>(cp);
    }
  }
  return wide;
}

std::string from_wide(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::optional<std::size_t> wide_length(const char16_t* text, std::size_t limit) {
  for (std::size_t length = 0; length < limit; ++length)
    if (text[length] == 0) return length;
  return std::nullopt;
}

}  // namespace korvelServe::service::ab::ab_vlor
