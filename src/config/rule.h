// Rule expressions: the dialect (RE2 syntax with its Perl extensions, (?<name>...) accepted
// like (?P<name>...), ASCII group names, nesting at most 1000 deep) and the search for the
// address group. One compiler serves validation and the analyzer. A compiled Rule is
// immutable and may be used from any number of threads at once.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrind::config {

// A line made ready for matching by every rule of a jail: checked for valid UTF-8 once
// and, when it is not valid, copied once with each invalid byte as U+FFFD. Refers to the
// line, which must outlive it.
class MatchText {
 public:
  explicit MatchText(std::string_view line);
  MatchText(const MatchText&) = delete;
  MatchText& operator=(const MatchText&) = delete;

  std::string_view line() const { return line_; }
  // What the expressions search: the line itself, or its copy.
  std::string_view text() const { return valid_ ? line_ : std::string_view(copy_); }
  // The offset in the line of a character boundary in text().
  size_t LineOffset(size_t text_offset) const;

 private:
  std::string_view line_;
  bool valid_;
  std::string copy_;
  // Where the copy and the line are in step (copy offset, line offset), at least every
  // kCheckpointStride bytes of the line: a few bytes per kilobyte instead of an offset
  // for every byte.
  std::vector<std::pair<size_t, size_t>> checkpoints_;
};

// Fails softly like RE2: check ok() before use.
class CompiledRegexp {
 public:
  explicit CompiledRegexp(std::string_view pattern);

  bool ok() const { return error_.empty(); }
  // The engine's message when compiling failed.
  const std::string& error() const { return error_; }

  // Index (1-based) of the leftmost capture group named exactly "ip", or 0 if none.
  int ip_group() const { return ip_group_; }

  // Searches the line leftmost-first. Returns nullopt when the expression does not match;
  // otherwise the text of the ip group as it stands in `line` (a view into it), which is
  // empty when the group captured nothing or took no part in the match. Lines that are not
  // valid UTF-8 match as if each invalid byte were U+FFFD, and the capture still gives the
  // original bytes.
  std::optional<std::string_view> FindIP(std::string_view line) const;
  // The same for a line already made ready; the view is into text.line().
  std::optional<std::string_view> FindIP(const MatchText& text) const;

  const RE2& re() const { return *re_; }

 private:
  std::unique_ptr<RE2> re_;
  std::string error_;
  int ip_group_ = 0;
};

// Rewrites the dialect into the syntax RE2 takes ((?<name> -> (?P<name>), or returns the
// message for what the dialect refuses. Exposed for tests and fuzzing.
struct DialectResult {
  std::string pattern;  // valid when error is empty
  std::string error;
};
DialectResult TranslateDialect(std::string_view pattern);

// Whether an expression holds an anchor at all: ^ or $ outside a character class, \A or
// \z; escapes, classes and \Q...\E text are read as the dialect reads them. A rule
// without one matches anywhere in a line, text a client planted included.
bool HasAnchor(std::string_view pattern);

}  // namespace tavrind::config
