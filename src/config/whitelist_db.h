// The whitelist kept by the sibling application in its SQLite cache database (every
// address listed under the key public_ips), and the one merge of it with
// general.whitelist. Read once, on the main thread, at start-up.
//
// The database lives in a directory that another user may own, so it is read as untrusted
// input: the file is never reached through a symbolic link, the schema is not trusted
// (views and triggers may call only innocuous functions and virtual tables), defensive
// mode is on, and the query runs within limits of time, rows and bytes, so a planted view
// cannot hold up start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tavrind::config {

// Bounds of one read of the cache database. The defaults lie far above any real list of
// the server's own addresses.
struct WhitelistDbLimits {
  base::Duration time = std::chrono::seconds(2);  // from the open to the last row
  size_t rows = 100'000;                          // public_ips rows
  size_t bytes = size_t{16} << 20;                // their values together
};

// Returns the addresses of every public_ips row, row by row in array order, duplicates
// kept. An empty path gives an empty list and touches nothing. Rows that are not JSON
// arrays of strings are logged and skipped. A failure to open, prepare or take the first
// step gives "query failed: <sqlite error>" and no entries; so does a path that is a
// symbolic link, and a query that passes one of `limits` at any step.
base::Result<std::vector<std::string>> FetchWhitelist(const std::string& path,
                                                      const WhitelistDbLimits& limits = {});

// Decodes one row's value: a JSON array of strings (a null element is an empty text) or
// the JSON null (no entries). Anything else is an error with the JSON reader's message.
base::Result<std::vector<std::string>> ParseWhitelistRow(std::string_view bytes);

// The whitelist the analyzers use, and where its addresses came from.
struct MergedWhitelist {
  std::vector<std::string> addresses;  // general.whitelist first, then the database's
  size_t from_config = 0;
  size_t from_db = 0;
  std::optional<base::Error> db_error;  // FetchWhitelist's error; no address of the db then
};

// `configured` (general.whitelist) followed by FetchWhitelist(db_path). An empty path
// reads no database.
MergedWhitelist MergeWhitelist(const std::vector<std::string>& configured,
                               const std::string& db_path);

}  // namespace tavrind::config
