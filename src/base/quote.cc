#include "base/quote.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace tavrind::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what a reader can
// see in a log line without doubt about what it is.
bool IsPrintable(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void AppendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out += kHex[(value >> shift) & 0xF];
}

// What a form of escaping does. Control bytes other than the named ones always become \xNN.
struct Style {
  bool quotes;     // double quotes around the text
  bool backslash;  // '"' and '\' get a backslash
  bool named;      // \a \b \f \n \r \t \v
  bool unicode;    // non-ASCII: printable characters as they are, others as \u or \U,
                   // invalid bytes as \xNN; otherwise see `raw_high`
  bool raw_high;   // without `unicode`: bytes from 0x80 as they are (else \xNN)
};

constexpr Style kQuote{true, true, true, true, false};
constexpr Style kPrintable{false, false, true, true, false};
constexpr Style kAscii{true, true, false, false, false};
constexpr Style kControl{false, false, false, false, true};

// Printable ASCII that no style escapes.
bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

char NamedEscape(char32_t c) {
  switch (c) {
    case U'\a':
      return 'a';
    case U'\b':
      return 'b';
    case U'\f':
      return 'f';
    case U'\n':
      return 'n';
    case U'\r':
      return 'r';
    case U'\t':
      return 't';
    case U'\v':
      return 'v';
    default:
      return 0;
  }
}

std::string Escape(std::string_view text, const Style& style) {
  std::string out;
  out.reserve(text.size() + 2);
  if (style.quotes) out += '"';
  while (!text.empty()) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (IsPlainAscii(b0)) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    if (b0 == '"' || b0 == '\\') {
      if (style.backslash) out += '\\';
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    if (b0 < 0x80) {  // a control byte
      const char named = style.named ? NamedEscape(b0) : 0;
      if (named != 0) {
        out += '\\';
        out += named;
      } else {
        out += "\\x";
        AppendHex(&out, b0, 2);
      }
      text.remove_prefix(1);
      continue;
    }
    if (!style.unicode) {
      if (style.raw_high) {
        out += text[0];
      } else {
        out += "\\x";
        AppendHex(&out, b0, 2);
      }
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    const std::string_view bytes = text.substr(0, r.width);
    text.remove_prefix(r.width);
    if (!r.valid) {
      out += "\\x";
      AppendHex(&out, b0, 2);
    } else if (IsPrintable(r.rune)) {
      out += bytes;
    } else if (r.rune < 0x10000) {
      out += "\\u";
      AppendHex(&out, r.rune, 4);
    } else {
      out += "\\U";
      AppendHex(&out, r.rune, 8);
    }
  }
  if (style.quotes) out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view text) { return Escape(text, kQuote); }

std::string Printable(std::string_view text) { return Escape(text, kPrintable); }

std::string QuoteAscii(std::string_view text) { return Escape(text, kAscii); }

std::string EscapeControlBytes(std::string_view text) { return Escape(text, kControl); }

}  // namespace tavrind::base
