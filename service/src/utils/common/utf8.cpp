/*
 * Checks and repairs UTF-8 and encodes single code points. utf8_lossy and is_utf8 both walk the
 * input one sequence at a time through valid_sequence. That function returns the length of a
 * well-formed sequence, or 0 along with the length of the invalid prefix. The lossy form writes
 * one U+FFFD per invalid prefix and goes on; the checker stops at the first one.
 */
#include "utils/common/utf8.h"

namespace korvelServe {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of s, or 0 with `consumed` set to the length of the
// maximal invalid prefix (at least 1).
std::size_t valid_sequence(std::string_view s, std::size_t& consumed) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  // Some lead bytes narrow the second byte's range: E0 needs A0..BF (no overlong forms), ED needs
  // 80..9F (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF).
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Leads 80..C1 and F5..FF can never start a sequence, so each such byte is replaced on its
    // own.
    consumed = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut short by the end of input also fails here. consumed = i means E2 82 followed
    // by 'A' becomes one U+FFFD, and decoding resumes at 'A'.
    bool in_range = i < s.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
    if (!in_range) {
      consumed = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  // This is only a starting size: each replacement writes 3 bytes for as little as 1 input byte,
  // so the output can outgrow it.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    std::size_t valid = valid_sequence(bytes, consumed);
    if (valid) {
      text.append(bytes.substr(0, valid));
      bytes.remove_prefix(valid);
    } else {
      text.append(kReplacement);
      bytes.remove_prefix(consumed);
    }
  }
  return text;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t consumed = 0;
    std::size_t valid = valid_sequence(bytes, consumed);
    if (!valid) return false;
    bytes.remove_prefix(valid);
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // The byte count follows the code point's size. U+00E9 gives 0xC0|(0xE9>>6) = C3 and
  // 0x80|(0xE9&0x3F) = A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace korvelServe
