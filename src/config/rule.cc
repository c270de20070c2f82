#include "config/rule.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/utf8.h"

namespace tavrind::config {
namespace {

// Deeper nesting than this is refused before RE2 sees the expression: RE2 itself would
// accept any depth, and a hostile configuration must not cost unbounded stack or time.
constexpr int kMaxNesting = 1000;

// Captures up to this many groups live on the stack in FindIP; more need the heap.
constexpr int kStackSubmatches = 16;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the escape starting at p[i] == '\\' (the backslash included) as RE2 reads it
// for our purpose: braces after \p, \P and \x enclose one argument.
size_t EscapeLength(std::string_view p, size_t i) {
  const size_t n = p.size();
  if (i + 1 >= n) return n - i;  // a trailing backslash: RE2 reports it
  const char e = p[i + 1];
  if ((e == 'p' || e == 'P' || e == 'x') && i + 2 < n && p[i + 2] == '{') {
    const size_t close = p.find('}', i + 3);
    return close == std::string_view::npos ? n - i : close + 1 - i;
  }
  return 2;  // a multi-byte character after the backslash copies through byte by byte
}

// Length of the literal text starting at the \Q at p[i], up to and including its \E (or
// to the end): nothing inside is syntax.
size_t QuotedLength(std::string_view p, size_t i) {
  const size_t end = p.find("\\E", i + 2);
  return end == std::string_view::npos ? p.size() - i : end + 2 - i;
}

// Length of the character class starting at p[i] == '[', closing bracket included, read
// the way RE2 reads it: a ']' right after '[' or '[^' is literal, "[:name:]" is one item
// (RE2 looks for the next ":]"), and escapes are skipped whole.
size_t ClassLength(std::string_view p, size_t i) {
  const size_t n = p.size();
  size_t j = i + 1;
  if (j < n && p[j] == '^') ++j;
  bool first = true;
  while (j < n && (p[j] != ']' || first)) {
    first = false;
    if (p[j] == '[' && j + 2 < n && p[j + 1] == ':') {
      const size_t close = p.find(":]", j + 2);
      if (close != std::string_view::npos) {
        j = close + 2;
        continue;
      }
    }
    if (p[j] == '\\') {
      j += EscapeLength(p, j);
      continue;
    }
    ++j;
  }
  if (j < n) ++j;  // the closing ']'; a missing one is RE2's "missing ]" to report
  return j - i;
}

// True when p[i..] is a flag group that opens no group, such as "(?i)" or "(?-s)".
bool IsFlagsOnly(std::string_view p, size_t i) {
  size_t j = i + 2;
  while (j < p.size() && (IsNameChar(p[j]) || p[j] == '-')) ++j;
  return j < p.size() && p[j] == ')';
}

constexpr size_t kCheckpointStride = 256;

}  // namespace

DialectResult TranslateDialect(std::string_view p) {
  DialectResult result;
  std::string& out = result.pattern;
  out.reserve(p.size() + 8);
  const size_t n = p.size();
  int depth = 0;
  size_t i = 0;
  const auto fail = [&result](std::string message) {
    result.pattern.clear();
    result.error = std::move(message);
    return result;
  };
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && p[i + 1] == 'Q') {
        const size_t len = QuotedLength(p, i);
        out.append(p.substr(i, len));
        i += len;
        continue;
      }
      if (i + 1 < n && p[i + 1] == 'C') {
        // RE2's "any byte" would let a match split a character.
        return fail("invalid escape sequence: \\C");
      }
      const size_t len = EscapeLength(p, i);
      out.append(p.substr(i, len));
      i += len;
      continue;
    }
    if (c == '[') {
      const size_t len = ClassLength(p, i);
      out.append(p.substr(i, len));
      i += len;
      continue;
    }
    if (c == ')') {
      if (depth > 0) --depth;
      out += c;
      ++i;
      continue;
    }
    if (c != '(') {
      out += c;
      ++i;
      continue;
    }
    // An opening parenthesis.
    size_t name_start = 0;  // non-zero for a named group
    if (i + 2 < n && p[i + 1] == '?' && p[i + 2] == '<' &&
        !(i + 3 < n && (p[i + 3] == '=' || p[i + 3] == '!'))) {
      // (?<name>; look-behind ("(?<=", "(?<!") stays as written so that RE2 refuses it.
      name_start = i + 3;
    } else if (p.substr(i, 4) == "(?P<") {
      name_start = i + 4;
    } else if (i + 1 < n && p[i + 1] == '?' && IsFlagsOnly(p, i)) {
      const size_t close = p.find(')', i);
      out.append(p.substr(i, close + 1 - i));
      i = close + 1;
      continue;
    }
    if (++depth > kMaxNesting) return fail("expression nests too deeply");
    if (name_start == 0) {
      out += c;
      ++i;
      continue;
    }
    const size_t close = p.find('>', name_start);
    if (close == std::string_view::npos) {
      return fail("invalid named capture group: " + std::string(p.substr(i)));
    }
    const std::string_view name = p.substr(name_start, close - name_start);
    bool valid = !name.empty();
    for (char ch : name) valid = valid && IsNameChar(ch);
    if (!valid) {
      return fail("invalid named capture group: " + std::string(p.substr(i, close + 1 - i)));
    }
    out += "(?P<";
    out.append(name);
    out += '>';
    i = close + 1;
  }
  return result;
}

bool HasAnchor(std::string_view p) {
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && p[i + 1] == 'Q') {
        i += QuotedLength(p, i);
      } else if (i + 1 < n && (p[i + 1] == 'A' || p[i + 1] == 'z')) {
        return true;
      } else {
        i += EscapeLength(p, i);
      }
    } else if (c == '[') {
      i += ClassLength(p, i);
    } else if (c == '^' || c == '$') {
      return true;
    } else {
      ++i;
    }
  }
  return false;
}

CompiledRegexp::CompiledRegexp(std::string_view pattern) {
  DialectResult translated = TranslateDialect(pattern);
  if (!translated.error.empty()) {
    error_ = std::move(translated.error);
    return;
  }
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_longest_match(false);
  auto re = std::make_unique<RE2>(translated.pattern, options);
  if (!re->ok()) {
    error_ = re->error();
    // RE2 may report an empty message for an internal failure; never pass as valid.
    if (error_.empty()) error_ = "invalid expression";
    return;
  }
  const auto& names = re->NamedCapturingGroups();
  if (auto it = names.find("ip"); it != names.end()) ip_group_ = it->second;
  re_ = std::move(re);
}

MatchText::MatchText(std::string_view line) : line_(line), valid_(base::IsValidUtf8(line)) {
  if (valid_) return;
  size_t size = 0;
  for (size_t i = 0; i < line.size();) {
    const base::DecodedRune r = base::DecodeRune(line.substr(i));
    size += r.valid ? r.width : 3;
    i += r.width;
  }
  copy_.reserve(size);
  checkpoints_.reserve(line.size() / kCheckpointStride + 1);
  size_t next_checkpoint = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (i >= next_checkpoint) {
      checkpoints_.emplace_back(copy_.size(), i);
      next_checkpoint = i + kCheckpointStride;
    }
    const base::DecodedRune r = base::DecodeRune(line.substr(i));
    if (r.valid) {
      copy_.append(line.substr(i, r.width));
    } else {
      copy_ += "\xEF\xBF\xBD";
    }
    i += r.width;
  }
  checkpoints_.emplace_back(copy_.size(), line.size());
}

size_t MatchText::LineOffset(size_t text_offset) const {
  if (valid_) return text_offset;
  // The last checkpoint at or before the offset, then character by character.
  auto it = std::upper_bound(
      checkpoints_.begin(), checkpoints_.end(), text_offset,
      [](size_t offset, const std::pair<size_t, size_t>& cp) { return offset < cp.first; });
  if (it != checkpoints_.begin()) --it;
  size_t c = it->first;
  size_t i = it->second;
  while (c < text_offset && i < line_.size()) {
    const base::DecodedRune r = base::DecodeRune(line_.substr(i));
    if (!r.valid) {
      if (c + 3 > text_offset) return i;  // inside a U+FFFD: its byte
      c += 3;
    } else {
      if (c + r.width > text_offset) return i + (text_offset - c);
      c += r.width;
    }
    i += r.width;
  }
  return i;
}

std::optional<std::string_view> CompiledRegexp::FindIP(std::string_view line) const {
  return FindIP(MatchText(line));
}

std::optional<std::string_view> CompiledRegexp::FindIP(const MatchText& match_text) const {
  if (!re_) return std::nullopt;
  const int n = ip_group_ + 1;
  std::array<re2::StringPiece, kStackSubmatches> stack_subs;
  std::vector<re2::StringPiece> heap_subs;
  re2::StringPiece* subs = stack_subs.data();
  if (n > kStackSubmatches) {
    heap_subs.resize(n);
    subs = heap_subs.data();
  }
  // Invalid bytes match as U+FFFD would; the capture is mapped back onto the original.
  const std::string_view t = match_text.text();
  const re2::StringPiece text(t.data(), t.size());
  if (!re_->Match(text, 0, text.size(), RE2::UNANCHORED, subs, n)) return std::nullopt;
  if (ip_group_ == 0 || subs[ip_group_].data() == nullptr) return std::string_view();
  const size_t begin = static_cast<size_t>(subs[ip_group_].data() - t.data());
  const size_t end = begin + subs[ip_group_].size();
  const size_t line_begin = match_text.LineOffset(begin);
  return match_text.line().substr(line_begin, match_text.LineOffset(end) - line_begin);
}

}  // namespace tavrind::config
