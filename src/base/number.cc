/*
 * Scans a run of digits with an optional point and a fraction, and reports how many bytes that
 * took so callers can go on from there.
 */
#include "base/number.h"

namespace tavrind::base {

size_t CountDigits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

Decimal ScanDecimal(std::string_view text) {
  Decimal d;
  size_t i = CountDigits(text);
  d.whole = text.substr(0, i);
  if (i < text.size() && text[i] == '.') {
    d.point = true;
    ++i;
    const size_t n = CountDigits(text.substr(i));
    d.fraction = text.substr(i, n);
    i += n;
  }
  // A lone "." reads a point but no digits, so the result is an empty Decimal with size 0.
  if (d.whole.empty() && d.fraction.empty()) return Decimal{};
  d.size = i;
  return d;
}

bool IsDecimal(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  const Decimal d = ScanDecimal(text);
  // Text after the number fails the test: "1.5h" scans 3 of its 4 bytes.
  return d.size > 0 && d.size == text.size();
}

}  // namespace tavrind::base
