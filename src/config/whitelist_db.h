// The whitelist kept by the sibling application in its SQLite cache database: every
// address listed under the key public_ips. Read once, on the main thread, at start-up.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavrind::config {

// Returns the addresses of every public_ips row, row by row in array order, duplicates
// kept. An empty path gives an empty list and touches nothing. Rows that are not JSON
// arrays of strings are logged and skipped. A failure to open, prepare or take the first
// step gives "query failed: <sqlite error>" and no entries.
base::Result<std::vector<std::string>> FetchWhitelist(const std::string& path);

// Decodes one row's value: a JSON array of strings (a null element is an empty text) or
// the JSON null (no entries). Anything else is an error with the JSON reader's message.
base::Result<std::vector<std::string>> ParseWhitelistRow(std::string_view bytes);

}  // namespace tavrind::config
