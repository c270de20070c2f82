#include "base/pattern.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace tavrind::base {
namespace {

// A pattern is parsed once into tokens, so matching never meets a syntax question and
// a malformed pattern is reported before any name is looked at.
struct Token {
  enum Kind { kLiteral, kAnyChar, kStar, kClass } kind = kLiteral;
  char byte = 0;                                      // kLiteral
  bool negated = false;                               // kClass
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kClass, inclusive
};

using Tokens = std::vector<Token>;

Token MakeToken(Token::Kind kind, char byte = 0) {
  Token t;
  t.kind = kind;
  t.byte = byte;
  return t;
}

// One element of a class, as a single character or one end of a range.
bool ParseClassChar(std::string_view p, size_t* i, char32_t* out) {
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return false;
  if (p[*i] == '\\') {
    ++*i;
    if (*i >= p.size()) return false;
  }
  const DecodedRune r = DecodeRune(p.substr(*i));
  if (!r.valid) return false;
  *i += r.width;
  *out = r.rune;
  return *i < p.size();  // a class must still be closed after it
}

std::optional<Tokens> Parse(std::string_view p) {
  Tokens tokens;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      if (tokens.empty() || tokens.back().kind != Token::kStar)
        tokens.push_back(MakeToken(Token::kStar));
      ++i;
    } else if (c == '?') {
      tokens.push_back(MakeToken(Token::kAnyChar));
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      tokens.push_back(MakeToken(Token::kLiteral, p[i + 1]));
      i += 2;
    } else if (c == '[') {
      Token t = MakeToken(Token::kClass);
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      while (true) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!ParseClassChar(p, &i, &lo)) return std::nullopt;
        char32_t hi = lo;
        if (p[i] == '-') {
          ++i;
          if (!ParseClassChar(p, &i, &hi)) return std::nullopt;
        }
        t.ranges.emplace_back(lo, hi);
      }
      tokens.push_back(std::move(t));
    } else {
      tokens.push_back(MakeToken(Token::kLiteral, c));
      ++i;
    }
  }
  return tokens;
}

// Matches the star-free tokens [begin, end) at the start of `s`; on success returns how
// many bytes they took.
std::optional<size_t> MatchChunk(const Tokens& tokens, size_t begin, size_t end,
                                 std::string_view s) {
  size_t pos = 0;
  for (size_t k = begin; k < end; ++k) {
    const Token& t = tokens[k];
    if (pos >= s.size()) return std::nullopt;
    switch (t.kind) {
      case Token::kLiteral:
        if (s[pos] != t.byte) return std::nullopt;
        ++pos;
        break;
      case Token::kAnyChar:
        if (s[pos] == '/') return std::nullopt;
        pos += DecodeRune(s.substr(pos)).width;
        break;
      case Token::kClass: {
        const DecodedRune r = DecodeRune(s.substr(pos));
        bool in = false;
        for (const auto& [lo, hi] : t.ranges) {
          if (lo <= r.rune && r.rune <= hi) {
            in = true;
            break;
          }
        }
        if (in == t.negated) return std::nullopt;
        pos += r.width;
        break;
      }
      case Token::kStar:
        return std::nullopt;  // never inside a chunk
    }
  }
  return pos;
}

// The name is cut into chunks, each a star followed by star-free tokens. Each chunk is
// placed at the leftmost spot where it fits and never reconsidered: a later star can
// absorb anything an earlier placement left over, so this finds a match whenever one
// exists, in time proportional to name length times pattern length.
bool MatchTokens(const Tokens& tokens, std::string_view name) {
  size_t k = 0;
  while (k < tokens.size()) {
    bool star = false;
    while (k < tokens.size() && tokens[k].kind == Token::kStar) {
      star = true;
      ++k;
    }
    size_t end = k;
    while (end < tokens.size() && tokens[end].kind != Token::kStar) ++end;
    const bool last = end == tokens.size();
    if (star && k == end) return name.find('/') == std::string_view::npos;  // trailing star

    auto fits = [&](std::string_view at) -> std::optional<size_t> {
      const auto taken = MatchChunk(tokens, k, end, at);
      if (!taken || (last && *taken != at.size())) return std::nullopt;
      return taken;
    };
    std::optional<size_t> start;
    std::optional<size_t> taken = fits(name);
    if (taken) {
      start = 0;
    } else if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        taken = fits(name.substr(i + 1));
        if (taken) {
          start = i + 1;
          break;
        }
      }
    }
    if (!start) return false;
    name.remove_prefix(*start + *taken);
    k = end;
  }
  return name.empty();
}

// The usual lexical clean-up of a path: repeated slashes, "." and resolvable ".."
// elements removed; an empty result is ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names in `dir` that match, in byte order, joined to `dir`. A directory that is
// missing, not a directory or unreadable gives nothing.
void SearchDirectory(const std::string& dir, const Tokens& element, std::vector<std::string>* out) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
  if (!d) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (MatchTokens(element, name)) out->push_back(CleanPath(dir + "/" + name));
  }
}

}  // namespace

bool HasMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  const std::optional<Tokens> tokens = Parse(pattern);
  if (!tokens) return Error(std::string(kBadPattern));
  return MatchTokens(*tokens, name);
}

Result<std::vector<std::string>> ExpandPattern(std::string_view pattern) {
  if (!Parse(pattern)) return Error(std::string(kBadPattern));
  std::vector<std::string> matches;
  // No file name holds a NUL byte; passed on, it would cut the path short and name a
  // different file.
  if (pattern.find('\0') != std::string_view::npos) return matches;
  if (!HasMeta(pattern)) {
    struct stat st;
    if (lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }

  // Peel off last elements until the directory part is a plain path; every part is
  // checked before the file system is touched. Done in a loop rather than by recursion
  // so that a pattern with thousands of elements cannot exhaust the stack.
  std::vector<Tokens> elements;  // last element first
  std::string_view rest = pattern;
  std::string base;
  while (true) {
    const size_t slash = rest.rfind('/');
    const std::string_view element =
        slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    std::optional<Tokens> tokens = Parse(element);
    if (!tokens) return Error(std::string(kBadPattern));
    elements.push_back(std::move(*tokens));
    // The directory part without its one trailing slash; "" means the working directory.
    std::string_view dir;
    if (slash == std::string_view::npos) {
      dir = ".";
    } else if (slash == 0) {
      dir = "/";
    } else {
      dir = rest.substr(0, slash);
    }
    if (!HasMeta(dir)) {
      base = std::string(dir);
      break;
    }
    if (!Parse(dir)) return Error(std::string(kBadPattern));
    rest = dir;
  }

  std::vector<std::string> dirs{base};
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    std::vector<std::string> next;
    for (const std::string& dir : dirs) SearchDirectory(dir, *it, &next);
    dirs = std::move(next);
    if (dirs.empty()) break;
  }
  return dirs;
}

}  // namespace tavrind::base
