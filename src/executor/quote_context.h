// Where the placeholders of a command template stand in the POSIX sh syntax of the
// template's own text, and how a value is written there so that sh reads back exactly the
// value. A placeholder may stand outside quotes, inside the template's single or double
// quotes, in a comment, or where its quoting cannot be known for certain: inside a command
// substitution, a here-document or a parameter expansion, right after a backslash or a
// "$", or anywhere after a construct this scanner does not follow (a "case" inside a
// command substitution, bash's $'...' quoting, ...). Such a template is refused rather
// than guessed at.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrind::executor {

enum class QuoteContext {
  kOutside,       // a word of its own: inserted as one single-quoted word
  kSingleQuotes,  // inside '...': inserted bare, each ' written as '\''
  kDoubleQuotes,  // inside "...": inserted bare, \ " $ ` escaped with a backslash
  kComment,       // after a # that starts a word: inserted as outside; no line feed allowed
  kUnknown,       // the shell's reading of the value cannot be known: never inserted
};

struct PlaceholderPlace {
  QuoteContext context;
  // kUnknown only: where the placeholder stands, to follow "stands ", e.g. "inside a
  // command substitution".
  std::string_view where;
};

// `pieces` is the template's literal text (as it is written into the command) split at its
// placeholders: n placeholders give n+1 pieces, any of them possibly empty. Returns the
// place of each placeholder, in order.
std::vector<PlaceholderPlace> PlacePlaceholders(const std::vector<std::string_view>& pieces);

// One value as one shell word: 'value', with each ' written as '\''.
std::string ShellQuote(std::string_view value);

// `value` written for `context` (not kUnknown) so that sh reads back exactly the value.
std::string QuoteFor(QuoteContext context, std::string_view value);

}  // namespace tavrind::executor
