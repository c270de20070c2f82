// %q quoting of outside text: the output must be one double-quoted line of valid UTF-8
// with no raw control byte and no unescaped character that is not printable, and undoing
// the escapes must give back the input byte for byte.
#include <utf8proc.h>

#include <string>

#include "base/quote.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoting writes lower-case hex only
}

// Space is the only separator counted as printable; controls, format characters, surrogates,
// private-use and unassigned code points and the other separators are not, so the check expects
// the quoting to escape them.
bool IsPrintable(utf8proc_int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Writes one code point as its one to four UTF-8 bytes; the only caller passes values that
// utf8proc_codepoint_valid has already accepted.
void AppendUtf8(std::string* out, utf8proc_int32_t r) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(r, buf);
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Reads the quoted form back; fails on anything the quoting must not produce.
std::string Unquote(std::string_view q, std::string_view input) {
  // Every failure reports both the input and its quoted form, and Fail aborts, so no check runs on
  // past a broken property.
  auto fail = [&](const std::string& why) {
    Fail("Quote(" + Quoted(input) + ") = " + Quoted(q) + ": " + why);
  };
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fail("not in double quotes");
  // After the quotes are stripped, the rest is read one UTF-8 character at a time, so a multi-byte
  // printable character is copied whole.
  q = q.substr(1, q.size() - 2);
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    utf8proc_int32_t r;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(q.data() + i),
                                    static_cast<utf8proc_ssize_t>(q.size() - i), &r);
    // utf8proc_iterate returns a negative count for a malformed or truncated sequence, and raw
    // invalid UTF-8 is never allowed in the output.
    if (n <= 0) fail("invalid UTF-8 at offset " + std::to_string(i));
    if (r == '"') fail("unescaped double quote");
    if (r != '\\') {
      if (!IsPrintable(r)) fail("raw non-printable character U+" + std::to_string(r));
      out.append(q.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
      continue;
    }
    if (i + 1 >= q.size()) fail("dangling backslash");
    const char e = q[i + 1];
    // This skips the backslash and its letter; a one-letter escape appends its byte and goes back
    // to the top of the loop.
    i += 2;
    int digits = 0;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        fail(std::string("unknown escape \\") + e);
    }
    // For example, "\x4" at the end of the text has one hex digit where two are needed.
    if (i + static_cast<size_t>(digits) > q.size()) fail("short escape");
    uint32_t value = 0;
    for (int d = 0; d < digits; ++d) {
      const int h = HexValue(q[i + static_cast<size_t>(d)]);
      if (h < 0) fail("bad hex digit");
      value = value * 16 + static_cast<uint32_t>(h);
    }
    i += static_cast<size_t>(digits);
    if (digits == 2) {
      out += static_cast<char>(value);
    } else {
      if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(value))) {
        fail("escape of an invalid code point");
      }
      if (IsPrintable(static_cast<utf8proc_int32_t>(value))) fail("printable character escaped");
      AppendUtf8(&out, static_cast<utf8proc_int32_t>(value));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = tavrind::fuzz::AsText(data, size);
  const std::string quoted = tavrind::base::Quote(input);
  // The whole quoted text, quotes included, must be free of C0 control bytes and DEL.
  for (const char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) Fail("raw control byte in Quote(" + Quoted(input) + ")");
  }
  // The decoded text must match the input byte for byte; for example, an input byte 0xFF must come
  // back from "\xff", because neither a raw nor an escaped U+FFFD would pass.
  if (Unquote(quoted, input) != input) {
    Fail("Quote(" + Quoted(input) + ") = " + Quoted(quoted) + " does not read back");
  }
  return 0;
}
