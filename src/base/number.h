// Decimal numbers as written in text: the one scanner behind the floating-point form of
// YAML's plain scalars, the numbers of a duration ("1.5h") and tavrind-check's warning
// about a duration written without a unit. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrind::base {

// The number of ASCII digits 0-9 at the start of `text`.
size_t CountDigits(std::string_view text);

// A decimal number at the start of a text: digits, then optionally a point and more
// digits, with at least one digit in all ("12", "1.5", ".5", "7." but not ".").
struct Decimal {
  std::string_view whole;     // the digits before the point (may be empty)
  std::string_view fraction;  // the digits after it (may be empty)
  bool point = false;         // whether a point was read
  size_t size = 0;            // bytes read; 0 when the text does not start with a number
};
Decimal ScanDecimal(std::string_view text);

// Whether the whole text is one decimal number with an optional sign: "600", "-30", "+1.5".
bool IsDecimal(std::string_view text);

}  // namespace tavrind::base
