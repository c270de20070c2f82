// Quoting of outside text for log messages. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavrind::base {

// The %q form of a text: double quotes around it; '"' and '\' escaped with a backslash;
// \a \b \f \n \r \t \v; other control bytes (below 0x20, and 0x7F) and bytes that are not
// valid UTF-8 as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN (lower-case
// hex); printable characters (letters, marks, numbers, punctuation, symbols, ASCII space)
// unchanged.
std::string Quote(std::string_view text);

}  // namespace tavrind::base
