// The operating system's errors in the daemon's form: "<op> <path>: <reason>", with the
// reason from strerror and its first letter in lower case ("open /x: no such file or
// directory"). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrind::base {

// The reason text for an errno value: strerror with its first letter lower-cased.
std::string ErrnoText(int errnum);

// "<op> <path>: <reason>" for an errno value.
Error OsError(std::string_view op, std::string_view path, int errnum);

}  // namespace tavrind::base
