// File-name patterns: the one matcher behind include_dir and log_paths.
// Pure functions apart from reading directories; safe from any thread.
//
// Syntax: '*' matches any run of characters other than '/' (leading dots included), '?'
// one character other than '/', '[...]' one character of a class (single characters and
// ranges lo-hi, negated by a leading '^'), and '\' makes the next character literal.
// A class that is not closed or is empty, a bad range, or a trailing backslash is the
// error "syntax error in pattern".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrind::base {

inline constexpr std::string_view kBadPattern = "syntax error in pattern";

// True when the pattern holds any of the metacharacters * ? [ or a backslash.
bool HasMeta(std::string_view pattern);

// Whether `name` (one path element, no '/') matches `pattern` as a whole.
// A malformed pattern is an error even when the name would not match.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// Expands a pattern against the file system. Without metacharacters the pattern is its own
// single match if anything exists under that path (lstat: a dangling link counts). With
// them, the directory part is expanded first by the same rules, and each directory's
// entries are listed, sorted in byte order and matched against the last element.
// Directories that are missing or unreadable contribute nothing; the only error is a
// malformed pattern.
Result<std::vector<std::string>> ExpandPattern(std::string_view pattern);

}  // namespace tavrind::base
