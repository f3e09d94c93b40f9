/*
 * Expands a printf-style format string into UTF-16 text, from either a narrow or a UTF-16 format
 * string. Run walks the format and copies literal characters through. At each '%' it uses
 * ParseSpec to fill a Spec with flags, width, precision, length and conversion. A switch then
 * builds the converted text, and Pad applies the field width. Arguments are read from a va_copy of
 * the caller's list, which is ended before returning. FormatNarrow runs the same walk with the
 * narrow defaults, then turns each UTF-16 unit back into a byte.
 */
#include "Format.h"

#include <cstdint>

namespace platform::detail {
namespace {

struct Spec {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  // A value of -1 means no precision was given. A bare "." reads no digits and gives 0, and a
  // negative '*' value also counts as absent, because every later check tests precision < 0.
  int precision = -1;
  char length = 0;  // 'h', 'H' (hh), 'l', 'L' (ll or I64), 'z', 'w'
  char conversion = 0;
};

// A '*' takes the next int argument. Otherwise decimal digits are read, so a field with no digits
// yields 0 and leaves p where it was.
template <class In>
int ReadNumber(const In*& p, va_list& args) {
  if (*p == '*') {
    ++p;
    return va_arg(args, int);
  }
  int value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
  return value;
}

template <class In>
Spec ParseSpec(const In*& p, va_list& args) {
  Spec spec;
  for (;; ++p) {
    if (*p == '-')
      spec.left = true;
    else if (*p == '0')
      spec.zero = true;
    else if (*p == '+')
      spec.plus = true;
    else if (*p == ' ')
      spec.space = true;
    else if (*p == '#')
      spec.alt = true;
    else
      break;
  }
  spec.width = ReadNumber(p, args);
  // A negative '*' width means left-justify with the absolute width, so "%*d" with -5 behaves like
  // "%-5d".
  if (spec.width < 0) {
    spec.left = true;
    spec.width = -spec.width;
  }
  if (*p == '.') {
    ++p;
    spec.precision = ReadNumber(p, args);
  }
  if (*p == 'h') {
    ++p;
    spec.length = 'h';
    if (*p == 'h') {
      ++p;
      spec.length = 'H';
    }
  } else if (*p == 'l') {
    ++p;
    spec.length = 'l';
    if (*p == 'l') {
      ++p;
      spec.length = 'L';
    }
  } else if (*p == 'I' && p[1] == '6' && p[2] == '4') {
    p += 3;
    spec.length = 'L';
  } else if (*p == 'I' && p[1] == '3' && p[2] == '2') {
    p += 3;
    spec.length = 'l';
  } else if (*p == 'z' || *p == 'I' || *p == 'j' || *p == 't') {
    ++p;
    spec.length = 'L';
  } else if (*p == 'w') {
    ++p;
    spec.length = 'w';
  }
  // At the terminator, conversion becomes 0 and p is not advanced, so Run's outer loop stops on
  // the same character.
  spec.conversion = static_cast<char>(*p ? *p++ : 0);
  return spec;
}

// Pads body to spec.width and appends it to out. Zero padding applies only to numeric bodies with
// no precision; otherwise padding is spaces, on the right when '-' was given.
void Pad(std::u16string& out, const std::u16string& body, const Spec& spec, bool numeric) {
  int pad = spec.width - static_cast<int>(body.size());
  if (pad <= 0) {
    out += body;
    return;
  }
  if (spec.left) {
    out += body;
    out.append(pad, u' ');
  } else if (spec.zero && numeric && spec.precision < 0) {
    // Zeros go after a leading sign: "%05d" with -42 gives body "-42" and pad 2, so the output is
    // "-0042".
    size_t sign = (!body.empty() && (body[0] == u'-' || body[0] == u'+' || body[0] == u' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(pad, u'0');
    out += body.substr(sign);
  } else {
    out.append(pad, u' ');
    out += body;
  }
}

// Converts value to text in the given base. The do/while makes a value of 0 still produce "0". A
// precision pads with leading zeros, so Digits(5, 10, false, 3) gives "005".
std::u16string Digits(uint64_t value, int base, bool upper, int precision) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(digits[value % base]));
    value /= base;
  } while (value);
  if (precision >= 0 && static_cast<int>(text.size()) < precision) text.insert(0, precision - text.size(), u'0');
  // A precision of 0 with a value of 0 prints nothing, so "%.0d" of 0 is empty.
  if (precision == 0 && text == u"0") text.clear();
  return text;
}

template <class In>
std::u16string Run(const In* format, va_list args, bool wideDefault) {
  std::u16string out;
  if (!format) return out;
  va_list local;
  va_copy(local, args);
  for (const In* p = format; *p;) {
    if (*p != '%') {
      // The cast goes through the unsigned type so that narrow bytes 0x80..0xFF map to the same
      // code units instead of being sign-extended.
      out.push_back(static_cast<char16_t>(static_cast<std::make_unsigned_t<In>>(*p++)));
      continue;
    }
    ++p;
    if (*p == '%') {
      out.push_back(u'%');
      ++p;
      continue;
    }
    Spec spec = ParseSpec(p, local);
    std::u16string body;
    bool numeric = true;
    switch (spec.conversion) {
      case 'd':
      case 'i': {
        // Without 'L' the argument is read as an int, so 'l' stays 32-bit. 'h' and 'hh' then
        // truncate the value with its sign.
        int64_t value = spec.length == 'L' ? va_arg(local, int64_t) : static_cast<int64_t>(va_arg(local, int));
        if (spec.length == 'h') value = static_cast<int16_t>(value);
        if (spec.length == 'H') value = static_cast<int8_t>(value);
        // The magnitude is formed as -(value+1)+1 so that INT64_MIN does not overflow: it gives
        // 2^63.
        uint64_t magnitude = value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
        body = Digits(magnitude, 10, false, spec.precision);
        if (value < 0)
          body.insert(0, 1, u'-');
        else if (spec.plus)
          body.insert(0, 1, u'+');
        else if (spec.space)
          body.insert(0, 1, u' ');
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        uint64_t value = spec.length == 'L' ? va_arg(local, uint64_t) : static_cast<uint64_t>(va_arg(local, unsigned));
        if (spec.length == 'h') value = static_cast<uint16_t>(value);
        if (spec.length == 'H') value = static_cast<uint8_t>(value);
        int base = spec.conversion == 'u' ? 10 : spec.conversion == 'o' ? 8 : 16;
        body = Digits(value, base, spec.conversion == 'X', spec.precision);
        // The '#' prefix is added only for hex conversions of non-zero values; "%#x" of 0 prints
        // "0".
        if (spec.alt && base == 16 && value) body.insert(0, spec.conversion == 'X' ? u"0X" : u"0x");
        break;
      }
      case 'p': {
        auto value = reinterpret_cast<uintptr_t>(va_arg(local, void*));
        // A pointer is always printed as 16 upper-case hex digits, with zero padding coming from
        // the forced precision.
        body = Digits(value, 16, true, 16);
        break;
      }
      case 'c':
      case 'C': {
        numeric = false;
        int value = va_arg(local, int);
        // In the wide formatter %c is wide unless 'h' is given, and %C is narrow; in the narrow
        // formatter it is the other way round, and 'l' or 'w' makes %c wide.
        bool wide = spec.conversion == 'C'
                        ? !wideDefault
                        : (spec.length == 'w' || spec.length == 'l' || (wideDefault && spec.length != 'h'));
        body.push_back(wide ? static_cast<char16_t>(value) : static_cast<char16_t>(static_cast<unsigned char>(value)));
        break;
      }
      case 's':
      case 'S':
      case 'Z': {
        numeric = false;
        bool wide = spec.conversion == 'S'
                        ? !wideDefault
                        : (spec.length == 'w' || spec.length == 'l' || (wideDefault && spec.length != 'h'));
        // The precision limits how many characters are copied, so "%.3s" of "abcdef" gives "abc".
        const void* arg = va_arg(local, const void*);
        if (!arg) {
          body = u"(null)";
        } else if (wide) {
          for (const char16_t* s = static_cast<const char16_t*>(arg);
               *s && (spec.precision < 0 || static_cast<int>(body.size()) < spec.precision); ++s)
            body.push_back(*s);
        } else {
          for (const char* s = static_cast<const char*>(arg);
               *s && (spec.precision < 0 || static_cast<int>(body.size()) < spec.precision); ++s)
            body.push_back(static_cast<unsigned char>(*s));
        }
        break;
      }
      // An unknown conversion is echoed as '%' plus its character, for example "%q" gives "%q",
      // and its flags and width apply only as space padding.
      default:
        numeric = false;
        body = u"%";
        if (spec.conversion) body.push_back(static_cast<char16_t>(spec.conversion));
        break;
    }
    Pad(out, body, spec, numeric);
  }
  va_end(local);
  return out;
}

}  // namespace

std::u16string FormatWide(const char16_t* format, va_list args) { return Run(format, args, true); }

std::string FormatNarrow(const char* format, va_list args) {
  // Units above 0xFF cannot be represented as one byte, so each becomes '?'.
  std::u16string wide = Run(format, args, false);
  std::string out;
  out.reserve(wide.size());
  for (char16_t c : wide) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace platform::detail
