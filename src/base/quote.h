// Escaping of outside text for messages: every form the daemon and its tools print, from
// one implementation. Pure functions, safe from any thread.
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

// The escapes of Quote without the double quotes around the text, and with '"' and '\'
// as they are: text that stays on one terminal line and reads as written.
std::string Printable(std::string_view text);

// The form of the duration messages: double quotes around the text; '"' and '\' escaped
// with a backslash; every byte of a control or non-ASCII character as \xNN, so that the
// message stays one plain ASCII line.
std::string QuoteAscii(std::string_view text);

// Control bytes (below 0x20, and 0x7F) as \xNN; every other byte as it is.
std::string EscapeControlBytes(std::string_view text);

}  // namespace tavrind::base
