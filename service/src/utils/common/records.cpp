/*
 * Converts form text into record field types and reads the speaker-shift JSON list. parse_integer
 * and parse_float check the text themselves and return fixed error texts. The parse_form_value
 * overloads choose a converter by a null pointer of the target type. read_vsshift_list drives a
 * SAX reader over the JSON. The reader tracks nesting depth and the current member, collects three
 * values per item, and stops at the first fault, keeping only the first error text.
 */
#include "utils/common/records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

namespace korvelServe {

namespace {

// Fixed error texts; fill_record puts kDeserializeError in front of them.
constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";

Failure<std::string> conversion_error(std::string_view text) { return {std::string(text)}; }

// Decimal digits with an optional sign, scanned left to right; the first fault found wins.
template <class T>
Result<T, std::string> parse_integer(std::string_view text) {
  if (text.empty()) return conversion_error(kEmptyInteger);
  bool negative = false;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (text.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    text.remove_prefix(1);
  }
  // A lone sign such as "+" is an invalid digit, not an empty string.
  if (text.empty()) return conversion_error(kInvalidDigit);
  // Accumulate towards the sign's side so the type's minimum is reachable.
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return conversion_error(kInvalidDigit);
    T digit = static_cast<T>(c - '0');
    if (negative) {
      // The check comes before the multiply, so the value never leaves T. For int32 at -214748364
      // with digit 8, (min+8)/10 is -214748364, so -2147483648 is reached. With digit 9 the bound
      // is -214748363, and the input is too small.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) return conversion_error(kTooSmall);
      value = static_cast<T>(value * 10 - digit);
    } else {
      // E.g. uint8 at 25 with digit 5: (255-5)/10 is 25, so 255 passes. With digit 6 the bound is
      // 24, so 256 is too large.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) return conversion_error(kTooLarge);
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

// Advances s past its leading decimal digits and tells whether there was at least one.
bool consume_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  s.remove_prefix(n);
  return n > 0;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return http::iequals(a, b); }

// sign? ( digits [ "." digits? ] | "." digits ) [ (e|E) sign? digits ] | inf | infinity | nan
bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // The words are compared through http::iequals after the sign has been removed.
  if (iequals_ascii(s, "inf") || iequals_ascii(s, "infinity") || iequals_ascii(s, "nan")) return true;
  bool integral = consume_digits(s);
  bool fraction = false;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    fraction = consume_digits(s);
  }
  // A digit is needed on at least one side of the point: "5." and ".5" pass, "." fails.
  if (!integral && !fraction) return false;
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    // An exponent marker needs digits, so "1e" and "1e+" fail.
    if (!consume_digits(s)) return false;
  }
  // Anything left over, such as a trailing space or "x", makes the text invalid.
  return s.empty();
}

// The power of ten of a decimal literal's first significant digit (the literal is valid and
// not all zeros). The exponent saturates, so one of any length is safe.
long long leading_power(std::string_view literal) {
  std::string_view mantissa = literal.substr(0, literal.find_first_of("eE"));
  std::string_view integral = mantissa.substr(0, mantissa.find('.'));
  std::string_view fraction = mantissa.substr(std::min(mantissa.size(), integral.size() + 1));
  long long power = 0;
  // E.g. "123.4e2": the integral part's first nonzero digit is at index 0 of 3, so power is 2; the
  // exponent then makes it 4.
  if (auto first = integral.find_first_not_of('0'); first != std::string_view::npos)
    power = static_cast<long long>(integral.size() - first) - 1;
  else
    power = -static_cast<long long>(fraction.find_first_not_of('0')) - 1;

  constexpr long long kExponentCap = 1'000'000'000;
  if (mantissa.size() == literal.size()) return power;
  std::string_view exponent = literal.substr(mantissa.size() + 1);
  bool negative = exponent.front() == '-';
  if (exponent.front() == '+' || exponent.front() == '-') exponent.remove_prefix(1);
  long long value = 0;
  // Capping at every step keeps value * 10 from overflowing, however many exponent digits there
  // are.
  for (char c : exponent) value = std::min(kExponentCap, value * 10 + (c - '0'));
  return power + (negative ? -value : value);
}

Result<float, std::string> parse_float(std::string_view text) {
  if (text.empty()) return conversion_error(kEmptyFloat);
  if (!is_float_literal(text)) return conversion_error(kInvalidFloat);
  // The sign is removed before from_chars and put back afterwards, so the out-of-range branch only
  // works on the magnitude.
  bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Beyond float's range the value is left unset: a magnitude of at least one overflowed to
  // infinity, a smaller one underflowed to zero.
  if (ec == std::errc::result_out_of_range)
    value = leading_power(text) >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  // E.g. "1e50" has leading power 50 and becomes infinity; "-1e-50" has power -50 and becomes -0.
  return negative ? -value : value;
}

}  // namespace

// The unused pointer argument only picks the overload by target type; fill_record passes a null
// pointer of the field's type.
Result<std::int32_t, std::string> parse_form_value(std::string_view text, std::int32_t*) {
  return parse_integer<std::int32_t>(text);
}
Result<std::uint8_t, std::string> parse_form_value(std::string_view text, std::uint8_t*) {
  return parse_integer<std::uint8_t>(text);
}
Result<std::uint16_t, std::string> parse_form_value(std::string_view text, std::uint16_t*) {
  return parse_integer<std::uint16_t>(text);
}
Result<std::uint32_t, std::string> parse_form_value(std::string_view text, std::uint32_t*) {
  return parse_integer<std::uint32_t>(text);
}
Result<float, std::string> parse_form_value(std::string_view text, float*) { return parse_float(text); }
// fill_record moves string fields directly and does not call this.
Result<std::string, std::string> parse_form_value(std::string_view text, std::string*) { return std::string(text); }

namespace {

// Depth 1 is the list, 2 an item, and 3 or more anything inside an item.
constexpr std::size_t kMaxDepth = 128;
// A name's index is also its position in an array item and its slot in filled_ and values_.
constexpr std::array<std::string_view, 3> kItemMembers = {"value", "angle", "dist"};

// Reads the list with a SAX walk, so depth, duplicate members and number forms are checked
// before anything is built.
class VsShiftListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<VSShiftReq> items;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("a boolean"); }
  bool number_integer(number_integer_t v) override { return number(v); }
  // Values above int64's maximum are refused here; the rest go to number() for the per-field range
  // check.
  bool number_unsigned(number_unsigned_t v) override {
    return v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())
               ? refuse("a number out of range")
               : number(static_cast<std::int64_t>(v));
  }
  // Non-integer scalars go through scalar(), which skips them under unknown members and refuses
  // them as item values.
  bool number_float(number_float_t, const string_t&) override { return scalar("a number that is not an integer"); }
  bool string(string_t&) override { return scalar("a string"); }
  bool binary(binary_t&) override { return scalar("binary data"); }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // At item level, slot_ records which known member comes next, or -1 for any other name, whose
  // value is then skipped. A repeated known member is refused before its value is read.
  bool key(string_t& name) override {
    if (depth_ != 2) return true;
    slot_ = -1;
    for (std::size_t i = 0; i < kItemMembers.size(); ++i)
      if (name == kItemMembers[i]) slot_ = static_cast<int>(i);
    if (slot_ >= 0 && filled_[static_cast<std::size_t>(slot_)])
      return refuse("duplicate field `" + std::string(name) + "`");
    return true;
  }
  // The first recorded reason wins, so a refusal from a callback is not replaced by the parser's
  // message.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (error.empty()) error = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  bool refuse(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // A top-level object is refused, and each item resets its state on open. At depth 3, a container
  // is refused as an array element or as a known member's value, but skipped under other names.
  bool open(bool object) {
    if (++depth_ > kMaxDepth) return refuse("nesting deeper than 128 levels");
    if (depth_ == 1 && object) return refuse("expected a list of items");
    if (depth_ == 2) {
      item_is_object_ = object;
      filled_ = {};
      values_ = {};
      position_ = 0;
    } else if (depth_ == 3 && !item_is_object_) {
      return refuse("an item list holds a non-number");
    } else if (depth_ == 3 && slot_ >= 0) {
      return refuse("field `" + std::string(kItemMembers[static_cast<std::size_t>(slot_)]) + "` is not an integer");
    }
    return true;
  }

  bool close() {
    // The post-decrement compares the depth before leaving, so finish_item runs exactly when an
    // item closes.
    if (depth_-- == 2) return finish_item();
    return true;
  }

  // A bare scalar or a list element that is not a container is refused; one under an unknown
  // member or nested deeper is skipped; any other item value is refused.
  bool scalar(std::string_view what) {
    if (depth_ == 0) return refuse("expected a list of items");
    if (depth_ == 1) return refuse("an item is " + std::string(what));
    if (depth_ == 2 && item_is_object_ && slot_ < 0) return true;  // a member of another name
    if (depth_ > 2) return true;                                   // inside a skipped member
    return refuse("an item value is " + std::string(what));
  }

  bool number(std::int64_t v) {
    if (depth_ != 2) return scalar("a number");
    std::size_t slot;
    if (item_is_object_) {
      if (slot_ < 0) return true;
      slot = static_cast<std::size_t>(slot_);
    } else {
      // Array items take values by position (value, angle, dist), so a fourth number is refused.
      if (position_ >= kItemMembers.size()) return refuse("an item list longer than three");
      slot = position_++;
    }
    // value must fit uint32 (0 to 4294967295), and angle and dist must fit int32; e.g. [-1, 0, 0]
    // fails on value.
    bool in_range =
        slot == 0 ? (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max())
                  : (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max());
    if (!in_range) return refuse("field `" + std::string(kItemMembers[slot]) + "` out of range");
    values_[slot] = v;
    filled_[slot] = true;
    return true;
  }

  // Every item needs all three values; the first missing one in slot order is named.
  bool finish_item() {
    for (std::size_t i = 0; i < kItemMembers.size(); ++i)
      if (!filled_[i])
        return refuse(item_is_object_ ? "missing field `" + std::string(kItemMembers[i]) + "`"
                                      : std::string("an item list shorter than three"));
    items.push_back({static_cast<std::uint32_t>(values_[0]), static_cast<std::int32_t>(values_[1]),
                     static_cast<std::int32_t>(values_[2])});
    return true;
  }

  std::size_t depth_ = 0;
  bool item_is_object_ = false;
  int slot_ = -1;
  std::size_t position_ = 0;
  std::array<bool, 3> filled_{};
  std::array<std::int64_t, 3> values_{};
};

}  // namespace

Result<std::vector<VSShiftReq>, std::string> read_vsshift_list(std::string_view text) {
  VsShiftListReader reader;
  // The final true is the strict flag: the whole text must be one JSON value with nothing after
  // it.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  // A failed parse with no recorded reason still yields an error text.
  if (!ok) return Failure{reader.error.empty() ? std::string("invalid JSON") : reader.error};
  return std::move(reader.items);
}

}  // namespace korvelServe
