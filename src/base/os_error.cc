/*
 * Builds the "<op> <path>: <reason>" message from an errno value and its strerror text.
 */
#include "base/os_error.h"

#include <string.h>

#include <cctype>

namespace tavrind::base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // Assigning to std::string relies on the GNU form, which returns a pointer to the text, either
  // buf or a static string; the text is copied at once.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg));
}

}  // namespace tavrind::base
