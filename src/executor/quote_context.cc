#include "executor/quote_context.h"

#include <algorithm>

namespace tavrind::executor {
namespace {

// The template's text as bytes 0..255, with this marker where a placeholder stands.
constexpr int kPlaceholder = 256;
constexpr int kEnd = -1;

bool IsBlank(int c) { return c == ' ' || c == '\t'; }
// Characters that end a word outside quotes (besides the line feed).
bool IsOperator(int c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// One pass over the template's text, following sh's tokenizer only as far as quoting goes.
// It never guesses: where the next placeholder's quoting would depend on parsing that this
// pass does not do, it gives up, and every placeholder from there on is kUnknown.
class Scanner {
 public:
  explicit Scanner(const std::vector<std::string_view>& pieces) {
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) s_.push_back(kPlaceholder);
      for (char c : pieces[k]) s_.push_back(static_cast<unsigned char>(c));
    }
    count_ = pieces.empty() ? 0 : pieces.size() - 1;
  }

  std::vector<PlaceholderPlace> Run() {
    Top();
    while (places_.size() < count_) places_.push_back({QuoteContext::kUnknown, give_up_});
    return std::move(places_);
  }

 private:
  struct HereDoc {
    std::vector<int> delimiter;
    bool strip_tabs;  // <<-
    bool quoted;      // a quoted delimiter: the body is literal
  };

  // Makes every placeholder met while it lives kUnknown, standing `where`.
  class Within {
   public:
    Within(Scanner* s, std::string_view where) : s_(s), saved_(s->within_) {
      if (saved_.empty()) s_->within_ = where;
    }
    ~Within() { s_->within_ = saved_; }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

   private:
    Scanner* s_;
    std::string_view saved_;
  };

  int At(size_t k) const { return k < s_.size() ? s_[k] : kEnd; }
  bool Done() const { return i_ >= s_.size(); }

  void Place(QuoteContext context, std::string_view where = {}) {
    if (!within_.empty()) {
      places_.push_back({QuoteContext::kUnknown, within_});
    } else {
      places_.push_back({context, where});
    }
  }

  void GiveUp(std::string_view why) {
    if (give_up_.empty()) give_up_ = why;
    i_ = s_.size();
  }

  // A word starting at i_ ("case" in "case x in").
  bool WordAt(std::string_view word) const {
    for (size_t k = 0; k < word.size(); ++k) {
      if (At(i_ + k) != static_cast<unsigned char>(word[k])) return false;
    }
    const int next = At(i_ + word.size());
    return next == kEnd || IsBlank(next) || next == '\n' || IsOperator(next);
  }

  // At a backslash outside single quotes. Returns whether it was a line continuation,
  // which sh removes as if it were not there.
  bool Backslash() {
    const int next = At(i_ + 1);
    if (next == kPlaceholder) {
      // The backslash would apply to the value's first character.
      ++i_;
      Place(QuoteContext::kUnknown, "right after a backslash");
      ++i_;
      return false;
    }
    i_ += next == kEnd ? 1 : 2;
    return next == '\n';
  }

  // A line feed inside a construct that spans lines while here-documents wait for their
  // bodies: whether the body starts there depends on the shell's parser.
  void NestedNewline() {
    if (!heredocs_.empty()) GiveUp("after a here-document whose body cannot be found for certain");
  }

  // What starts a quoted or substituted part of a word, or a placeholder (which stands in
  // `placeholder_context`), the same at the top level and inside $(...): scans past it and
  // returns true. Each of these leaves the scan inside a word. (A backslash is the
  // caller's: a line continuation keeps the start of a word.)
  bool Quoting(int c, QuoteContext placeholder_context) {
    switch (c) {
      case kPlaceholder:
        Place(placeholder_context);
        ++i_;
        return true;
      case '\'':
        SingleQuoted();
        return true;
      case '"':
        DoubleQuoted();
        return true;
      case '`':
        Backquoted();
        return true;
      case '$':
        Dollar(false);
        return true;
      default:
        return false;
    }
  }

  void Top() {
    bool word_start = true;
    while (!Done()) {
      const int c = s_[i_];
      if (Quoting(c, QuoteContext::kOutside)) {
        word_start = false;
        continue;
      }
      switch (c) {
        case '\\':
          if (!Backslash()) word_start = false;
          break;
        case '#':
          if (word_start) {
            Comment();
          } else {
            ++i_;
          }
          break;
        case '\n':
          ++i_;
          word_start = true;
          if (!heredocs_.empty()) HereDocBodies();
          break;
        case '<':
          if (At(i_ + 1) == '<') {
            HereDocOperator();
          } else {
            ++i_;
          }
          word_start = true;
          break;
        default:
          ++i_;
          word_start = IsBlank(c) || IsOperator(c);
      }
    }
  }

  void SingleQuoted() {
    ++i_;
    while (!Done()) {
      const int c = s_[i_++];
      if (c == '\'') return;
      if (c == kPlaceholder) Place(QuoteContext::kSingleQuotes);
    }
  }

  void DoubleQuoted() {
    ++i_;
    while (!Done()) {
      switch (s_[i_]) {
        case kPlaceholder:
          Place(QuoteContext::kDoubleQuotes);
          ++i_;
          break;
        case '\\':
          Backslash();
          break;
        case '"':
          ++i_;
          return;
        case '`':
          Backquoted();
          break;
        case '$':
          Dollar(true);
          break;
        default:
          ++i_;
      }
    }
  }

  void Dollar(bool in_double_quotes) {
    const int next = At(i_ + 1);
    if (next == kPlaceholder) {
      // "$" and the value's first character could form an expansion.
      ++i_;
      Place(QuoteContext::kUnknown, "right after a $");
      ++i_;
    } else if (next == '(') {
      CommandSubstitution();
    } else if (next == '{') {
      ParameterExpansion();
    } else if (!in_double_quotes && next == '\'') {
      GiveUp("after bash's $'...' quoting");
    } else if (!in_double_quotes && next == '"') {
      GiveUp("after bash's $\"...\" quoting");
    } else {
      ++i_;
    }
  }

  // $( ... ), $(( ... )) included. Its end is found by counting parentheses, which holds
  // as long as no "case" pattern, comment or here-document hides one.
  void CommandSubstitution() {
    Within within(this, "inside a command substitution");
    i_ += 2;
    int depth = 1;
    bool word_start = true;
    while (!Done()) {
      const int c = s_[i_];
      if (Quoting(c, QuoteContext::kUnknown)) {
        word_start = false;
        continue;
      }
      switch (c) {
        case '\\':
          if (!Backslash()) word_start = false;
          break;
        case '(':
          ++depth;
          ++i_;
          word_start = true;
          break;
        case ')':
          ++i_;
          if (--depth == 0) return;
          word_start = true;
          break;
        case '#':
          if (word_start) return GiveUp("after a comment inside a command substitution");
          ++i_;
          break;
        case '<':
          if (At(i_ + 1) == '<') return GiveUp("after a here-document in a command substitution");
          ++i_;
          word_start = true;
          break;
        case '\n':
          NestedNewline();
          ++i_;
          word_start = true;
          break;
        default:
          if (word_start && WordAt("case")) {
            return GiveUp("after a case statement inside a command substitution");
          }
          ++i_;
          word_start = IsBlank(c) || IsOperator(c);
      }
    }
    GiveUp("after an unclosed command substitution");
  }

  // `...`: ends at the next backquote as long as nothing inside needs the shell's
  // backslash rules for backquotes.
  void Backquoted() {
    size_t k = i_ + 1;
    for (; k < s_.size() && s_[k] != '`'; ++k) {
      const int c = s_[k];
      if (c == '\\' || c == '\'' || c == '"' || (c == '$' && At(k + 1) == '(')) {
        return GiveUp("after quotes or backslashes inside backquotes");
      }
      if (c == '\n') {
        NestedNewline();
        if (Done()) return;
      }
    }
    if (k >= s_.size()) return GiveUp("after an unclosed backquote");
    Within within(this, "inside a backquoted command substitution");
    for (size_t p = i_ + 1; p < k; ++p) {
      if (s_[p] == kPlaceholder) Place(QuoteContext::kUnknown);
    }
    i_ = k + 1;
  }

  // ${...}: ends at the first } as long as nothing inside is quoted or expanded.
  void ParameterExpansion() {
    size_t k = i_ + 2;
    for (; k < s_.size() && s_[k] != '}'; ++k) {
      const int c = s_[k];
      if (c == '\\' || c == '\'' || c == '"' || c == '`' || c == '$' || c == '{' || c == '\n') {
        return GiveUp("after quotes or expansions inside a parameter expansion");
      }
    }
    if (k >= s_.size()) return GiveUp("after an unclosed parameter expansion");
    Within within(this, "inside a parameter expansion");
    for (size_t p = i_ + 2; p < k; ++p) {
      if (s_[p] == kPlaceholder) Place(QuoteContext::kUnknown);
    }
    i_ = k + 1;
  }

  // From a # that starts a word to the end of its line (the line feed stays).
  void Comment() {
    while (!Done() && s_[i_] != '\n') {
      if (s_[i_] == kPlaceholder) Place(QuoteContext::kComment);
      ++i_;
    }
  }

  // << or <<- and its delimiter word; the body starts after the next line feed.
  void HereDocOperator() {
    i_ += 2;
    HereDoc doc{{}, false, false};
    if (At(i_) == '-') {
      doc.strip_tabs = true;
      ++i_;
    }
    if (At(i_) == '<') return GiveUp("after a <<< here-string");
    while (IsBlank(At(i_))) ++i_;
    auto placeholder = [&] {
      Place(QuoteContext::kUnknown, "in a here-document's delimiter");
      GiveUp("after a here-document whose delimiter holds a value");
    };
    while (!Done()) {
      const int c = s_[i_];
      if (c == kPlaceholder) return placeholder();
      if (IsBlank(c) || c == '\n' || IsOperator(c)) break;
      if (c == '$' || c == '`') return GiveUp("after a here-document delimiter with an expansion");
      if (c == '\\') {
        if (At(i_ + 1) == kPlaceholder) return placeholder();
        if (At(i_ + 1) != kEnd) doc.delimiter.push_back(At(i_ + 1));
        doc.quoted = true;
        i_ += 2;
      } else if (c == '\'' || c == '"') {
        size_t close = i_ + 1;
        while (close < s_.size() && s_[close] != c) {
          const int d = s_[close];
          if (d == kPlaceholder) return placeholder();
          if (c == '"' && (d == '\\' || d == '$' || d == '`')) {
            return GiveUp("after a here-document delimiter with an expansion");
          }
          doc.delimiter.push_back(d);
          ++close;
        }
        if (close >= s_.size()) return GiveUp("after an unclosed here-document delimiter");
        doc.quoted = true;
        i_ = close + 1;
      } else {
        doc.delimiter.push_back(c);
        ++i_;
      }
    }
    if (doc.delimiter.empty() && !doc.quoted) {
      return GiveUp("after a here-document operator without a delimiter");
    }
    heredocs_.push_back(std::move(doc));
  }

  // The bodies of the pending here-documents, in order, each up to its delimiter line.
  void HereDocBodies() {
    for (const HereDoc& doc : heredocs_) {
      for (;;) {
        if (Done()) {
          heredocs_.clear();
          return;
        }
        size_t end = i_;
        bool holds_placeholder = false;
        while (end < s_.size() && s_[end] != '\n') {
          holds_placeholder |= s_[end] == kPlaceholder;
          ++end;
        }
        size_t from = i_;
        if (doc.strip_tabs) {
          while (from < end && s_[from] == '\t') ++from;
        }
        const bool is_delimiter =
            !holds_placeholder && end - from == doc.delimiter.size() &&
            std::equal(doc.delimiter.begin(), doc.delimiter.end(), s_.begin() + from);
        if (!is_delimiter && !doc.quoted) {
          // Expansions in the body are parsed by the shell and might run past this line.
          for (size_t k = i_; k < end; ++k) {
            if ((s_[k] == '$' && (At(k + 1) == '(' || At(k + 1) == '{')) || s_[k] == '`' ||
                (s_[k] == '\\' && k + 1 == end)) {
              heredocs_.clear();
              return GiveUp("after a here-document with expansions in its body");
            }
          }
        }
        if (holds_placeholder) {
          Within within(this, "inside a here-document");
          for (size_t k = i_; k < end; ++k) {
            if (s_[k] == kPlaceholder) Place(QuoteContext::kUnknown);
          }
        }
        i_ = std::min(end + 1, s_.size());
        if (is_delimiter) break;
      }
    }
    heredocs_.clear();
  }

  std::vector<int> s_;
  size_t count_ = 0;
  size_t i_ = 0;
  std::vector<PlaceholderPlace> places_;
  std::vector<HereDoc> heredocs_;
  std::string_view within_;   // set while inside a construct whose placeholders are kUnknown
  std::string_view give_up_;  // why every placeholder from here on is kUnknown
};

}  // namespace

std::vector<PlaceholderPlace> PlacePlaceholders(const std::vector<std::string_view>& pieces) {
  return Scanner(pieces).Run();
}

std::string ShellQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string QuoteFor(QuoteContext context, std::string_view value) {
  std::string out;
  switch (context) {
    case QuoteContext::kOutside:
    case QuoteContext::kComment:
      return ShellQuote(value);
    case QuoteContext::kSingleQuotes:
      out.reserve(value.size());
      for (char c : value) {
        if (c == '\'') {
          out.append("'\\''");
        } else {
          out.push_back(c);
        }
      }
      return out;
    case QuoteContext::kDoubleQuotes:
      out.reserve(value.size());
      for (char c : value) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
        out.push_back(c);
      }
      return out;
    case QuoteContext::kUnknown:
      break;
  }
  return out;
}

}  // namespace tavrind::executor
