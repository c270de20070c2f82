// The cache-database whitelist, against real SQLite files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "config/whitelist_db.h"
#include "logger/logger.h"
#include "support/test_support.h"

namespace tavrind::config {
namespace {

using tavrind::testing::ReadFileOrEmpty;
using tavrind::testing::TempDir;

class WhitelistDbTest : public ::testing::Test {
 protected:
  // Only the path is computed here, so no file exists until Exec or FetchWhitelist touches it,
  // which the missing-file tests rely on.
  void SetUp() override { db_path = dir.Path("cache.db"); }

  // Runs SQL on the test database, creating it.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it. The handle is closed before the
    // assertion because a failing ASSERT returns from the function at once.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }
  // The extra column shows that the columns are picked out by name: data_key and data_value are
  // read, and anything else is ignored.
  void CreateTable() { Exec("CREATE TABLE cache (data_key TEXT, data_value BLOB, extra INT);"); }
  std::vector<std::string> LogLines() { return log.Lines(); }

  TempDir dir;
  tavrind::testing::CapturedLog log;
  std::string db_path;
};

// An empty path means there is no database at all: the result is ok and empty, and nothing is
// opened.
TEST_F(WhitelistDbTest, EmptyPathTouchesNothing) {
  auto r = FetchWhitelist("");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// sqlite3_open creates a missing file, and the test shows it stays at zero bytes. The open
// succeeds, and only the query fails. The message ends with SQLite's result code in parentheses.
TEST_F(WhitelistDbTest, MissingFileIsCreatedEmptyAndTheQueryFails) {
  auto r = FetchWhitelist(db_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query failed: SQL logic error: no such table: cache (1)");
  struct stat st;
  ASSERT_EQ(stat(db_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// With the parent directory absent, the open itself fails with code 14, and no directory is
// created along the way.
TEST_F(WhitelistDbTest, MissingDirectoryFailsWithoutCreatingAnything) {
  std::string path = dir.Path("nodir/cache.db");
  auto r = FetchWhitelist(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query failed: unable to open database file (14)");
  EXPECT_NE(access(dir.Path("nodir").c_str(), F_OK), 0);
}

// Only rows keyed public_ips contribute. Their array strings are appended in row order with
// duplicates kept, and none of these rows is logged as a bad row.
TEST_F(WhitelistDbTest, RowsAreReadInOrderWithDuplicatesAndNulls) {
  CreateTable();
  Exec(R"(INSERT INTO cache VALUES ('public_ips', '["203.0.113.1"]', 1);
          INSERT INTO cache VALUES ('other', '["198.51.100.9"]', 2);
          INSERT INTO cache VALUES ('public_ips', '["203.0.113.1","203.0.113.2"]', 3);
          INSERT INTO cache VALUES ('public_ips', NULL, 4);
          INSERT INTO cache VALUES ('public_ips', '', 5);
          INSERT INTO cache VALUES ('public_ips', '[]', 6);
          INSERT INTO cache VALUES ('public_ips', 'null', 7);
          INSERT INTO cache VALUES ('public_ips', X'5B6E756C6C2C22615C7530303632225D', 8);)");
  auto r = FetchWhitelist(db_path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(),
            (std::vector<std::string>{"203.0.113.1", "203.0.113.1", "203.0.113.2", "", "ab"}));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(WhitelistDbTest, MergeKeepsTheConfiguredAddressesFirst) {
  const std::vector<std::string> configured = {"192.0.2.1", "203.0.113.1"};
  // An empty database path counts as no database, so from_db is 0 and no db_error is set.
  MergedWhitelist none = MergeWhitelist(configured, "");
  EXPECT_EQ(none.addresses, configured);
  EXPECT_EQ(none.from_config, 2u);
  EXPECT_EQ(none.from_db, 0u);
  EXPECT_FALSE(none.db_error);

  CreateTable();
  Exec(R"(INSERT INTO cache VALUES ('public_ips', '["203.0.113.1","198.51.100.2"]', 1);)");
  MergedWhitelist both = MergeWhitelist(configured, db_path);
  EXPECT_EQ(both.addresses,
            (std::vector<std::string>{"192.0.2.1", "203.0.113.1", "203.0.113.1", "198.51.100.2"}));
  EXPECT_EQ(both.from_config, 2u);
  EXPECT_EQ(both.from_db, 2u);
  EXPECT_FALSE(both.db_error);
}

// A database failure does not fail the merge: the configured addresses remain and the error is
// carried in db_error.
TEST_F(WhitelistDbTest, MergeWithAnUnreadableDatabaseKeepsTheConfiguredOnes) {
  MergedWhitelist merged = MergeWhitelist({"192.0.2.1"}, dir.Path("nodir/cache.db"));
  EXPECT_EQ(merged.addresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(merged.from_db, 0u);
  ASSERT_TRUE(merged.db_error);
  EXPECT_EQ(merged.db_error->message(), "query failed: unable to open database file (14)");
}

// A value that is not a JSON array of strings is skipped and logged once, and the next row is
// still read. The bad values here are a JSON string, an object, an array holding a number, a bare
// integer and truncated JSON; the one good row after them is kept.
TEST_F(WhitelistDbTest, BadRowsAreLoggedAndSkipped) {
  CreateTable();
  Exec(R"(INSERT INTO cache VALUES ('public_ips', '"203.0.113.1"', 1);
          INSERT INTO cache VALUES ('public_ips', '{"a":1}', 2);
          INSERT INTO cache VALUES ('public_ips', '["x", 5]', 3);
          INSERT INTO cache VALUES ('public_ips', 42, 4);
          INSERT INTO cache VALUES ('public_ips', '[', 5);
          INSERT INTO cache VALUES ('public_ips', '["203.0.113.9"]', 6);)");
  auto r = FetchWhitelist(db_path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<std::string>{"203.0.113.9"}));
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  const std::string prefix = "⚠️ Error parsing JSON whitelist row: ";
  const std::vector<std::string> contents = {"\"203.0.113.1\"", "{\"a\":1}", "[\"x\", 5]", "42",
                                             "["};
  for (size_t i = 0; i < lines.size(); ++i) {
    // rfind with position 0 can only match at the start, so a result of 0 means the line begins
    // with the prefix.
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" (Content: " + contents[i] + ")")) << lines[i];
  }
}

// The query names data_value, so a table without that column fails the whole fetch rather than
// yielding no rows.
TEST_F(WhitelistDbTest, MissingColumnFailsTheQuery) {
  Exec("CREATE TABLE cache (data_key TEXT);");
  auto r = FetchWhitelist(db_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query failed: SQL logic error: no such column: data_value (1)");
}

// A file of 4096 'x' bytes does not begin like a SQLite database and is refused with code 26.
TEST_F(WhitelistDbTest, NotADatabaseFails) {
  tavrind::testing::WriteFile(db_path, std::string(4096, 'x'));
  auto r = FetchWhitelist(db_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query failed: file is not a database (26)");
}

// Another connection holds an exclusive transaction across the fetch, so FetchWhitelist meets the
// lock and returns SQLITE_BUSY (5) without waiting. The lock is released only after the call.
TEST_F(WhitelistDbTest, ABusyDatabaseFailsAtOnce) {
  CreateTable();
  Exec("INSERT INTO cache VALUES ('public_ips', '[\"203.0.113.1\"]', 1);");
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = FetchWhitelist(db_path);
  sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "query failed: database is locked (5) (SQLITE_BUSY)");
}

// Whoever owns the data directory controls the file: it is read as hostile input.
TEST_F(WhitelistDbTest, ASymbolicLinkIsNotFollowed) {
  const std::string real = dir.Path("real.db");
  // db_path is pointed at real.db so that CreateTable and Exec build the real database there,
  // leaving cache.db free to become the link.
  db_path = real;
  CreateTable();
  Exec("INSERT INTO cache VALUES ('public_ips', '[\"203.0.113.1\"]', 1);");
  struct Case {
    std::string target;
  } cases[] = {{real}, {dir.Path("nowhere.db")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string link = dir.Path("cache.db");
    // The link left by the previous round is removed, because symlink fails if the name exists.
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    auto r = FetchWhitelist(link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "query failed: unable to open database file: " + link + " is a symbolic link (1550)");
  }
  // The dangling-link case must not have made the open create the missing target.
  EXPECT_NE(access(dir.Path("nowhere.db").c_str(), F_OK), 0);  // nothing created behind it
}

// Each case replaces cache with a view over an endless recursive counter, so only the limits can
// stop the fetch. WhitelistDbLimits is filled positionally as time limit, row limit, then byte
// limit. In the byte case each value is 5 or 6 bytes, so 100 bytes are passed within about twenty
// rows, long before the million-row limit.
TEST_F(WhitelistDbTest, QueriesThatNeverEndAreStoppedByTheLimits) {
  // An endless recursion that yields no row, and one that yields rows without end.
  constexpr char kCounter[] =
      "CREATE VIEW cache AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ";
  struct Case {
    std::string view;
    WhitelistDbLimits limits;
    std::string want;
  } cases[] = {
      {"SELECT 'public_ips' AS data_key, '[]' AS data_value FROM r WHERE n < 0;",
       {std::chrono::milliseconds(200)},
       "query failed: took longer than 200ms: interrupted (9)"},
      {"SELECT 'public_ips' AS data_key, '[\"203.0.113.1\"]' AS data_value FROM r;",
       {std::chrono::seconds(60), 1000},
       "query failed: more than 1000 public_ips rows"},
      {"SELECT 'public_ips' AS data_key, '[\"' || n || '\"]' AS data_value FROM r;",
       {std::chrono::seconds(60), 1'000'000, 100},
       "query failed: more than 100 bytes of public_ips values"},
      // Without its own limit, the rows are cut off by time.
      {"SELECT 'public_ips' AS data_key, '[]' AS data_value FROM r;",
       {std::chrono::milliseconds(200), SIZE_MAX},
       "query failed: took longer than 200ms: interrupted (9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    // Each case starts from a deleted file, so Exec creates a new database holding only this
    // case's view.
    unlink(db_path.c_str());
    Exec(kCounter + c.view);
    auto r = FetchWhitelist(db_path, c.limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Limit failures are errors of the fetch as a whole, not bad rows, so nothing is logged.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(WhitelistDbTest, RowsWithinTheLimitsAreRead) {
  CreateTable();
  Exec(R"(INSERT INTO cache VALUES ('public_ips', '["203.0.113.1"]', 1);
          INSERT INTO cache VALUES ('public_ips', '["203.0.113.2"]', 2);)");
  auto r = FetchWhitelist(db_path, {std::chrono::seconds(60), 2, 30});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
}

// The file may define cache as a view. The fetch then fails as a whole with code 1, rather than
// returning rows built from the table's schema.
TEST_F(WhitelistDbTest, TheSchemaIsNotTrusted) {
  // A view may not reach a virtual table that is not marked innocuous.
  Exec(
      "CREATE TABLE t (a); CREATE VIEW cache AS SELECT 'public_ips' AS data_key, "
      "'[\"' || name || '\"]' AS data_value FROM pragma_table_info('t');");
  auto r = FetchWhitelist(db_path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "query failed: SQL logic error: unsafe use of virtual table \"pragma_table_info\" (1)");
}

TEST_F(WhitelistDbTest, DeeplyNestedJsonIsARowError) {
  // 100,000 nested brackets: the outer array's element is itself an array, so ParseWhitelistRow
  // returns an ordinary type error and does not fail at any depth limit.
  const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');
  auto r = ParseWhitelistRow(nested);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cannot unmarshal array into a list element of type string");
}

}  // namespace
}  // namespace tavrind::config
