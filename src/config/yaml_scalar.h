// What a plain YAML scalar resolves to by the YAML 1.1 rules the configuration is read
// with: a null, a boolean, an integer, a floating-point number, or text. Pure functions of
// the scalar's text, safe from any thread. Only plain scalars (yaml_tree.h: Node::plain)
// resolve; a quoted or block scalar, or one tagged !!str or !, is always text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrind::config {

// "", "~", "null", "Null" and "NULL".
bool IsNullWord(std::string_view plain);

// y, yes, true, on and n, no, false, off, each in lower case, capitalised or upper case
// ("Yes", "YES"; not "yES"); nullopt for any other text.
std::optional<bool> BoolWord(std::string_view plain);

enum class NumberForm { kNone, kInteger, kFloat };

struct Number {
  NumberForm form = NumberForm::kNone;
  bool in_range = false;  // the value fits a signed 64-bit integer (floats: after truncation)
  int64_t value = 0;      // set when in_range
};

// A plain number: an integer (decimal; 0x, 0o, 0b or a leading 0 for octal; signed;
// underscores ignored) or a floating-point number ([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)
// ([eE][-+]?[0-9]+)?, underscores ignored) truncated toward zero. A leading-0 text that
// is not octal ("08") is read in the floating-point form. kNone for anything else,
// ".inf" and ".nan" included.
Number ParseNumber(std::string_view plain);

// The tag a plain scalar resolves to, for messages: "!!null", "!!bool", "!!int", "!!float"
// or "!!str".
std::string_view PlainTag(std::string_view plain);

}  // namespace tavrind::config
