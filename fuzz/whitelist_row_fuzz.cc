// One cache-database row's value: any bytes either decode to a list of texts or give an
// error value; nothing may throw out of the reader or crash. A row that decodes must
// decode again, from a re-encoding of its entries, to the same list.
#include <nlohmann/json.hpp>
#include <string>

#include "config/whitelist_db.h"
#include "fuzz/fuzz_support.h"

using tavrind::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto row = tavrind::config::ParseWhitelistRow(tavrind::fuzz::AsText(data, size));
  if (!row.ok()) {
    if (row.error().message().empty()) Fail("error without a message");
    return 0;
  }
  // Entries came from valid JSON strings, so they are valid UTF-8 and encode again.
  const std::string again = nlohmann::json(*row).dump();
  auto back = tavrind::config::ParseWhitelistRow(again);
  if (!back.ok() || *back != *row) Fail("decoded row does not read back: " + again);
  return 0;
}
