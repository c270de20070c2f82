// UTF-8: decoding one character and validating a whole text, the strict way (no overlong
// forms, no surrogates, nothing above U+10FFFF). The one implementation for the quoting,
// the file-name pattern matcher and the rule search. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavrind::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  size_t width;   // bytes taken; 1 for an invalid sequence, 0 only for empty text
  bool valid;
};

// Decodes the first character of `text`. Surrogates, overlong forms, values above
// U+10FFFF and truncated sequences are invalid: they take one byte, so a caller that
// walks the text never skips a byte that could start a valid character.
inline DecodedRune DecodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune bad{kReplacementChar, 1, false};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) {
    if (i >= text.size()) return false;
    const auto b = static_cast<uint8_t>(text[i]);
    return b >= lo && b <= hi;
  };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<uint8_t>(text[i]) & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3),
            4, true};
  }
  return bad;
}

namespace utf8_internal {

inline bool IsAscii16(const char* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return ((a | b) & 0x8080808080808080ULL) == 0;
}

}  // namespace utf8_internal

// Whether all of `text` is valid UTF-8 under the rules of DecodeRune.
inline bool IsValidUtf8(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Log lines are mostly ASCII: skip 16 bytes at a time, and settle the tail with one
    // overlapping read of the last 16 bytes.
    while (i + 16 <= n && utf8_internal::IsAscii16(p + i)) i += 16;
    if (i + 16 > n && n >= 16 && utf8_internal::IsAscii16(p + n - 16)) return true;
    while (i < n && static_cast<uint8_t>(p[i]) < 0x80) ++i;
    if (i >= n) break;
    const DecodedRune r = DecodeRune(text.substr(i));
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

}  // namespace tavrind::base
