/*
 * Classifies a plain YAML scalar's text under YAML 1.1 resolution as a null word, a boolean word,
 * an integer, a float, or otherwise text. PlainTag tries these in that order, so "" is a null and
 * "y" a boolean before any number form is considered. ParseNumber first drops every underscore,
 * then tries the integer forms. Only when their digits fail does it fall back to the
 * floating-point grammar, whose value comes from std::from_chars and is truncated toward zero.
 */
#include "config/yaml_scalar.h"

#include <charconv>
#include <cmath>
#include <string>

#include "base/number.h"

namespace tavrind::config {

bool IsNullWord(std::string_view plain) {
  return plain.empty() || plain == "~" || plain == "null" || plain == "Null" || plain == "NULL";
}

std::optional<bool> BoolWord(std::string_view plain) {
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  for (std::string_view w : kTrue) {
    if (plain == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (plain == w) return false;
  }
  return std::nullopt;
}

Number ParseNumber(std::string_view plain) {
  std::string t;
  t.reserve(plain.size());
  for (char c : plain) {
    if (c != '_') t += c;
  }
  Number out;
  // A text made only of underscores, such as "__", leaves t empty and is kNone.
  if (t.empty()) return out;

  // Integer forms.
  std::string_view d = t;
  bool negative = false;
  if (d[0] == '+' || d[0] == '-') {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  // The prefix picks the radix: "0x1F" gives 16, "0o17" and "017" give 8, and "0b101" gives 2. A
  // lone "0" stays decimal, because every prefix test needs two characters.
  int radix = 10;
  if (d.size() >= 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) {
    radix = 16;
    d.remove_prefix(2);
  } else if (d.size() >= 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) {
    radix = 8;
    d.remove_prefix(2);
  } else if (d.size() >= 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) {
    radix = 2;
    d.remove_prefix(2);
  } else if (d.size() >= 2 && d[0] == '0') {
    radix = 8;
    d.remove_prefix(1);
  }
  // A bare sign or prefix, such as "-" or "0x", leaves d empty and goes on to the floating-point
  // form, which rejects it.
  if (!d.empty()) {
    // The magnitude limit is 2^63 when negative and 2^63-1 otherwise, so "-9223372036854775808"
    // fits while the same digits without the sign overflow.
    const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
    uint64_t acc = 0;
    bool valid = true;
    bool overflow = false;
    for (char c : d) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        valid = false;
        break;
      }
      if (digit >= radix) {
        valid = false;
        break;
      }
      if (!overflow) {
        // Comparing acc with (limit - digit) / radix before multiplying keeps acc*radix+digit
        // within limit without wrapping. After an overflow the remaining digits are still checked,
        // so "99999999999999999999" is an integer out of range while "99999999999999999999z" is
        // not an integer.
        if (acc > (limit - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(radix)) {
          overflow = true;
        } else {
          acc = acc * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
        }
      }
    }
    if (valid) {
      out.form = NumberForm::kInteger;
      out.in_range = !overflow;
      if (!overflow) {
        // 0 - acc wraps in unsigned arithmetic and the cast gives the negative value; for acc =
        // 2^63 this yields the smallest int64_t.
        out.value = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
      }
      return out;
    }
  }

  // Floating-point form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  std::string_view f = t;
  // Only the view f skips the sign; t keeps it for from_chars below.
  if (f[0] == '+' || f[0] == '-') f.remove_prefix(1);
  const base::Decimal mantissa = base::ScanDecimal(f);
  if (mantissa.size == 0) return out;
  size_t i = mantissa.size;
  if (i < f.size() && (f[i] == 'e' || f[i] == 'E')) {
    ++i;
    if (i < f.size() && (f[i] == '+' || f[i] == '-')) ++i;
    const size_t exponent_digits = base::CountDigits(f.substr(i));
    if (exponent_digits == 0) return out;
    i += exponent_digits;
  }
  if (i != f.size()) return out;

  out.form = NumberForm::kFloat;
  double value = 0;
  // from_chars accepts a leading '-' but not '+', so only '+' is dropped: "+1.5e3" parses as
  // 1500.0.
  const std::string_view body = (t[0] == '+') ? std::string_view(t).substr(1) : std::string_view(t);
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // A negative exponent marks an underflow: "1e-400" is in range with value 0, while "1e400" is
  // out of range.
  if (ec == std::errc::result_out_of_range) {
    // Either too large for any integer, or so small that it truncates to zero.
    const bool tiny =
        f.find("e-") != std::string_view::npos || f.find("E-") != std::string_view::npos;
    out.in_range = tiny;
    return out;
  }
  // Any other from_chars error, or unparsed trailing text, yields a default Number with form
  // kNone.
  if (ec != std::errc() || ptr != body.data() + body.size()) return Number{};
  const double truncated = std::trunc(value);
  // The bounds are -2^63 inclusive and 2^63 exclusive, both exact as doubles, so "9.3e18" stays
  // out of range.
  if (truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0) {
    out.in_range = true;
    out.value = static_cast<int64_t>(truncated);
  }
  return out;
}

std::string_view PlainTag(std::string_view plain) {
  if (IsNullWord(plain)) return "!!null";
  if (BoolWord(plain)) return "!!bool";
  switch (ParseNumber(plain).form) {
    case NumberForm::kInteger:
      return "!!int";
    case NumberForm::kFloat:
      return "!!float";
    case NumberForm::kNone:
      break;
  }
  return "!!str";
}

}  // namespace tavrind::config
