#include "base/duration.h"

#include <cstdint>
#include <string>

#include "base/number.h"
#include "base/quote.h"

namespace tavrind::base {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |minimum int64|

Error Invalid(std::string_view text) { return Error("time: invalid duration " + QuoteAscii(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 when the unit is unknown.
uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

// Writes v / 10^prec's fraction digits before `w` in buf, without trailing zeros (and
// without the point when the fraction is zero). Returns the new start and v / 10^prec.
int FormatFraction(char* buf, int w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    const Decimal number = ScanDecimal(s);
    if (number.size == 0) return Invalid(text);
    s.remove_prefix(number.size);

    // Whole part; more than 2^63 can never fit, whatever the unit.
    uint64_t whole = 0;
    for (char c : number.whole) {
      if (whole > kMaxMagnitude / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(c - '0');
      if (whole > kMaxMagnitude) return Invalid(text);
    }

    // Fraction part: digits beyond what 63 bits can hold only lose precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool overflow = false;
    for (char c : number.fraction) {
      if (overflow) continue;
      if (fraction > (kMaxMagnitude - 1) / 10) {
        overflow = true;
        continue;
      }
      const uint64_t next = fraction * 10 + static_cast<uint64_t>(c - '0');
      if (next > kMaxMagnitude) {
        overflow = true;
        continue;
      }
      fraction = next;
      scale *= 10;
    }

    // The unit runs up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + QuoteAscii(text));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit_ns = UnitNanos(unit);
    if (unit_ns == 0) {
      return Error("time: unknown unit " + QuoteAscii(unit) + " in duration " + QuoteAscii(text));
    }

    if (whole > kMaxMagnitude / unit_ns) return Invalid(text);
    uint64_t value = whole * unit_ns;
    if (fraction > 0) {
      // A double is exact enough here: the fraction of one hour is at most 3.6e12 ns.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit_ns) / scale));
      if (value > kMaxMagnitude) return Invalid(text);
    }
    // Both are at most 2^63 here, so the sum could wrap past 2^64: compare before adding.
    if (value > kMaxMagnitude - total) return Invalid(text);
    total += value;
  }
  if (negative) {
    // 2^63 is exactly the magnitude of the minimum value; negate in unsigned arithmetic.
    return Duration(static_cast<int64_t>(uint64_t{0} - total));
  }
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Unsigned negation also handles the minimum value, whose magnitude has no int64 form.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  if (u < 1'000'000'000) {
    // Under a second: the largest of ns, µs and ms that keeps a whole part.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    }
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN as UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, &u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, &u, 9);
    w = FormatInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace tavrind::base
