// LineMatch: what a jail's ignore strings and rules found in one line, the part of the
// analyzer's decision that depends on the line alone. Computing it is the costly part of a
// line's handling, and it may be done on another thread than the one that counts strikes
// (the daemon's reading thread does it for part of each batch). A plain value: no lock.
#pragma once

#include <cstdint>

namespace tavrind::analyzer {

struct LineMatch {
  bool ready = false;      // filled in; otherwise the line is still to be matched
  int32_t ignore = -1;     // index of the first ignore string found in the line, or -1
  int32_t rule = -1;       // index of the first rule that matched, or -1
  uint32_t ip_offset = 0;  // the rule's ip capture: where it starts in the line,
  uint32_t ip_size = 0;    // and how long it is (0: captured nothing)
};

}  // namespace tavrind::analyzer
