// Duration text: the parser used for find_time, ban_time and check_interval, and the
// printed form used in ban messages. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tavrind::base {

// Parses "[+-]<number><unit>..." (units ns, us, µs, μs, ms, s, m, h; "0" alone needs no unit).
// Errors, exactly:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// where the quoting escapes '"' and '\' with a backslash and writes every byte of a control
// or non-ASCII character as \xNN (lower-case hex).
Result<Duration> ParseDuration(std::string_view text);

// The printed form: 1h0m0s, 1h30m0s, 10m0s, 45s, 1.5s, 500ms, 1.5µs, 7ns, 0s, -1m30s.
std::string FormatDuration(Duration d);

}  // namespace tavrind::base
