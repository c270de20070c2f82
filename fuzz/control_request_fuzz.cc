// The control socket's request reader, fed what any root client may send: a request that
// reads must read back the same after being written again, and answering it against no
// jail never throws.
#include <string>

#include "control/control.h"
#include "control/request.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;
using tavrind::fuzz::Quoted;
namespace control = tavrind::control;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tavrind::fuzz::AsText(data, size);
  (void)control::AnswerText(text, {});
  const auto r = control::ParseRequest(text);
  if (!r.ok()) return 0;
  const auto again = control::ParseRequest(control::RequestText(*r));
  if (!again.ok()) Fail("a request does not read after writing it again: " + Quoted(text));
  if (again->command != r->command || again->jail != r->jail || again->address != r->address ||
      again->duration != r->duration || again->forget != r->forget) {
    Fail("a request reads back otherwise: " + Quoted(text));
  }
  return 0;
}
