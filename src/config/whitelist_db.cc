/*
 * Reads the public_ips rows of a SQLite cache database into a list of address strings and appends
 * them to the configured whitelist. MergeWhitelist calls FetchWhitelist with default limits.
 * FetchWhitelist opens the file, restricts the connection, prepares kQuery and steps through its
 * rows, handing each row's value to ParseWhitelistRow. A Deadline on FetchWhitelist's stack is
 * shared with SQLite's progress handler, which sets its flag and interrupts the statement once the
 * time budget is spent, so the error can then be worded as a timeout.
 */
#include "config/whitelist_db.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "logger/logger.h"

namespace tavrind::config {
namespace {

// Every row stored under the key public_ips is selected. The value is read with
// sqlite3_column_blob, so text and blob values both arrive as raw bytes.
constexpr const char* kQuery = "SELECT data_value FROM cache where data_key = 'public_ips';";

// These deleters let unique_ptr close the connection and finalize the statement on every return
// path. In FetchWhitelist the statement handle is declared after the connection, so it is
// finalized first.
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// "<general text>[: <detail>] (<code>)[ (SQLITE_BUSY)]"
std::string SqliteErrorText(sqlite3* db, int code) {
  // sqlite3_errstr gives the generic text for the code, and sqlite3_errmsg the connection's latest
  // message, which is appended only when it differs. With code 5 the text ends "(5)
  // (SQLITE_BUSY)"; an extended busy code is not equal to SQLITE_BUSY and gets no such suffix.
  std::string general = sqlite3_errstr(code);
  std::string text = general;
  if (db != nullptr) {
    std::string detail = sqlite3_errmsg(db);
    if (detail != general) text += ": " + detail;
  }
  text += " (" + std::to_string(code) + ")";
  if (code == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return text;
}

base::Error QueryFailed(sqlite3* db, int code) {
  return base::Error("query failed: " + SqliteErrorText(db, code));
}

// The time budget of one read, checked by SQLite's progress handler every kProgressSteps
// virtual machine instructions (schema parsing included), so an endless recursive view
// ends as an interrupted query.
constexpr int kProgressSteps = 1000;

// Holds the instant the read must end by, and whether the progress handler found it passed;
// `failed` in FetchWhitelist reads the flag to tell a timeout from other errors.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

// A nonzero return makes SQLite abort the running statement with SQLITE_INTERRUPT. The flag is set
// first, so the caller knows the interrupt came from the deadline.
int CheckDeadline(void* arg) {
  auto* deadline = static_cast<Deadline*>(arg);
  if (std::chrono::steady_clock::now() < deadline->at) return 0;
  deadline->passed = true;
  return 1;  // interrupts the running statement
}

}  // namespace

// The whole value must parse as one JSON document, and a parse exception becomes the error. For
// example, ["a", null] gives {"a", ""}, null gives no entries, and {"k":1} fails naming the type
// object.
base::Result<std::vector<std::string>> ParseWhitelistRow(std::string_view bytes) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Error(e.what());
  }
  std::vector<std::string> entries;
  if (value.is_null()) return entries;
  if (!value.is_array()) {
    return base::Error(
        fmt::format("cannot unmarshal {} into a list of strings", value.type_name()));
  }
  for (const auto& element : value) {
    if (element.is_null()) {
      entries.emplace_back();
    } else if (element.is_string()) {
      entries.push_back(element.get<std::string>());
    } else {
      return base::Error(fmt::format("cannot unmarshal {} into a list element of type string",
                                     element.type_name()));
    }
  }
  return entries;
}

base::Result<std::vector<std::string>> FetchWhitelist(const std::string& path,
                                                      const WhitelistDbLimits& limits) {
  std::vector<std::string> entries;
  // An empty path returns before any SQLite call, so no file is opened or created.
  if (path.empty()) return entries;

  // Declared before the connection, so it outlives the handler registered on it.
  Deadline deadline{std::chrono::steady_clock::now() + limits.time};
  // This builds errors for the prepare and step calls: once the deadline flag is set, the message
  // states the time limit, followed by SQLite's text for the interrupting code.
  const auto failed = [&](sqlite3* db, int code) {
    if (!deadline.passed) return QueryFailed(db, code);
    return base::Error(fmt::format("query failed: took longer than {}: {}",
                                   base::FormatDuration(limits.time), SqliteErrorText(db, code)));
  };

  sqlite3* raw_db = nullptr;
  // The file is opened read-write with create, so a missing file is created rather than reported.
  // NOFOLLOW makes the open fail with SQLITE_CANTOPEN_SYMLINK when the path is a symbolic link.
  int rc = sqlite3_open_v2(path.c_str(), &raw_db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                               SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  DbHandle db(raw_db);  // sqlite3_open_v2 may hand back a handle even on failure
  if (rc != SQLITE_OK) {
    // sqlite3_extended_errcode returns the extended code even before extended codes are enabled,
    // and this is how the symlink case is told apart from other open failures.
    if (db != nullptr && sqlite3_extended_errcode(db.get()) == SQLITE_CANTOPEN_SYMLINK) {
      return base::Error(fmt::format("query failed: {}: {} is a symbolic link ({})",
                                     sqlite3_errstr(rc), path, SQLITE_CANTOPEN_SYMLINK));
    }
    return QueryFailed(db.get(), rc);
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_progress_handler(db.get(), kProgressSteps, CheckDeadline, &deadline);

  sqlite3_stmt* raw_stmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(), kQuery, -1, &raw_stmt, nullptr);
  StmtHandle stmt(raw_stmt);
  if (rc != SQLITE_OK) return failed(db.get(), rc);

  rc = sqlite3_step(stmt.get());
  // A failure of the first step, the interrupt included, is an error. SQLITE_DONE here means there
  // is no public_ips row and gives an empty list.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return failed(db.get(), rc);

  // A failure on a later step ends the loop quietly with what was gathered, unless the
  // query ran out of time: then nothing of it is kept.
  size_t rows = 0;
  size_t bytes_read = 0;
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt.get())) {
    // The row limit is counted before the value is looked at. With limits.rows = 2, a third row
    // fails the whole fetch even when it is empty.
    if (++rows > limits.rows) {
      return base::Error(fmt::format("query failed: more than {} public_ips rows", limits.rows));
    }
    const void* blob = sqlite3_column_blob(stmt.get(), 0);
    int size = sqlite3_column_bytes(stmt.get(), 0);
    // A NULL or empty value adds nothing and counts nothing against the byte limit.
    if (blob == nullptr || size <= 0) continue;
    bytes_read += static_cast<size_t>(size);
    // bytes_read sums every nonempty value, including rows that later fail to parse.
    if (bytes_read > limits.bytes) {
      return base::Error(
          fmt::format("query failed: more than {} bytes of public_ips values", limits.bytes));
    }
    std::string_view bytes(static_cast<const char*>(blob), static_cast<size_t>(size));
    auto row = ParseWhitelistRow(bytes);
    if (!row.ok()) {
      logger::Log("⚠️ Error parsing JSON whitelist row: {} (Content: {})", row.error(), bytes);
      continue;
    }
    for (auto& entry : row.value()) entries.push_back(std::move(entry));
  }
  // rc is the step result that ended the loop. Normally it is SQLITE_DONE; after the deadline it
  // is the interrupt code, and everything gathered is dropped.
  if (deadline.passed) return failed(db.get(), rc);
  return entries;
}

// The configured addresses come first, in their order. On a fetch error the configured list is
// returned as it is, with db_error set and from_db left at 0.
MergedWhitelist MergeWhitelist(const std::vector<std::string>& configured,
                               const std::string& db_path) {
  MergedWhitelist out;
  out.addresses = configured;
  out.from_config = configured.size();
  base::Result<std::vector<std::string>> rows = FetchWhitelist(db_path);
  if (!rows.ok()) {
    out.db_error = rows.error();
    return out;
  }
  out.from_db = rows->size();
  for (std::string& address : *rows) out.addresses.push_back(std::move(address));
  return out;
}

}  // namespace tavrind::config
