#include "state/state.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/file_mode.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace tavrind::state {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// One schema step: the statements that turn a file of version `from` into one of version
// from + 1. A new file (version 0, no tables) takes every step in turn. A later schema adds
// a step here and raises kSchemaVersion; the steps of the past never change, so a file of
// any earlier version reaches the current one.
struct Migration {
  int from;
  const char* sql;
};
constexpr Migration kMigrations[] = {
    {0, R"(
CREATE TABLE meta (
  name TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE bans (
  seq INTEGER PRIMARY KEY,
  jail TEXT NOT NULL,
  key TEXT NOT NULL,
  log_line TEXT NOT NULL,
  log_path TEXT NOT NULL,
  source TEXT NOT NULL,
  start_ns INTEGER NOT NULL,
  end_ns INTEGER NOT NULL,
  offence INTEGER NOT NULL,
  commands_ok INTEGER NOT NULL,
  pending INTEGER NOT NULL,
  actions TEXT NOT NULL,
  UNIQUE (jail, key)
);
CREATE TABLE offences (
  history TEXT NOT NULL,
  key TEXT NOT NULL,
  last_start_ns INTEGER NOT NULL,
  count INTEGER NOT NULL
);
CREATE INDEX offences_by_history ON offences (history);
CREATE TABLE strikes (
  jail TEXT NOT NULL,
  count INTEGER NOT NULL,
  records BLOB NOT NULL
);
CREATE INDEX strikes_by_jail ON strikes (jail);
)"},
};

// The statements the writes use, prepared once per connection.
enum Statement {
  kBegin,
  kCommit,
  kPutBan,
  kRemoveBan,
  kDeleteStrikes,
  kInsertStrike,
  kDeleteOffences,
  kInsertOffence,
  kSetMeta,
  kStatementCount,
};
constexpr std::array<const char*, kStatementCount> kStatementSql = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "INSERT INTO bans (jail, key, log_line, log_path, source, start_ns, end_ns, offence, "
    "commands_ok, pending, actions) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT (jail, key) DO UPDATE SET log_line = excluded.log_line, "
    "log_path = excluded.log_path, source = excluded.source, start_ns = excluded.start_ns, "
    "end_ns = excluded.end_ns, offence = excluded.offence, "
    "commands_ok = excluded.commands_ok, pending = excluded.pending, "
    "actions = excluded.actions",
    "DELETE FROM bans WHERE jail = ?1 AND key = ?2",
    "DELETE FROM strikes WHERE jail = ?1",
    "INSERT INTO strikes (jail, count, records) VALUES (?1, ?2, ?3)",
    "DELETE FROM offences WHERE history = ?1",
    "INSERT INTO offences (history, key, last_start_ns, count) VALUES (?1, ?2, ?3, ?4)",
    "INSERT INTO meta (name, value) VALUES (?1, ?2) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
};

constexpr const char* kBootIdName = "boot_id";

// While writes are held back, a new write tries them all again at most this often: a
// full disk must not cost every ban a replay of the whole backlog.
constexpr base::Duration kRetryInterval = std::chrono::seconds(1);

// A failed SQLite call: its result code and SQLite's text for it.
struct SqlError {
  int code = SQLITE_OK;
  std::string why;
};
using SqlStatus = std::optional<SqlError>;

SqlError ErrorOf(sqlite3* db, int code) {
  return SqlError{code, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)};
}

// Runs statements that return no rows of interest.
SqlStatus Exec(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return ErrorOf(db, rc);
  return std::nullopt;
}

// Runs a statement that gives one integer (a pragma).
SqlStatus QueryInt(sqlite3* db, const char* sql, int64_t* out) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return ErrorOf(db, rc);
  rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return ErrorOf(db, rc == SQLITE_DONE ? SQLITE_ERROR : rc);
  *out = sqlite3_column_int64(stmt.get(), 0);
  return std::nullopt;
}

void BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  if (text == nullptr || size <= 0) return std::string();
  return std::string(text, static_cast<size_t>(size));
}

// Runs a prepared write and resets it for the next use.
SqlStatus StepWrite(sqlite3* db, sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    SqlError error = ErrorOf(db, rc);
    sqlite3_reset(stmt);
    return error;
  }
  sqlite3_reset(stmt);
  return std::nullopt;
}

// Reads every row of a query, handing each to `row`.
template <typename Row>
SqlStatus ReadRows(sqlite3* db, const char* sql, Row row) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return ErrorOf(db, rc);
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
  if (rc != SQLITE_DONE) return ErrorOf(db, rc);
  return std::nullopt;
}

// Strike records are only ever written and read whole, a jail's snapshot at a time, and
// there may be a million of them: they are stored packed, kStrikesPerRow records to a
// row, which writes and reads several times faster than a row per record. A record is its
// key's length (4 bytes), the key, then count, first and last strike (8 bytes each), all
// little-endian.
constexpr size_t kStrikesPerRow = 4096;

template <typename T>
void Put(std::string* out, T value) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(uint64_t(value) >> (8 * i));
  out->append(bytes, sizeof(T));
}

template <typename T>
bool Take(std::string_view* in, T* value) {
  if (in->size() < sizeof(T)) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    v |= uint64_t(static_cast<unsigned char>((*in)[i])) << (8 * i);
  }
  *value = static_cast<T>(v);
  in->remove_prefix(sizeof(T));
  return true;
}

void EncodeStrikes(std::span<const StoredStrike> strikes, std::string* out) {
  out->clear();
  for (const StoredStrike& k : strikes) {
    Put<uint32_t>(out, static_cast<uint32_t>(k.key.size()));
    out->append(k.key);
    Put<int64_t>(out, k.count);
    Put<int64_t>(out, k.first_ns);
    Put<int64_t>(out, k.last_ns);
  }
}

// False when the bytes are not whole records.
bool DecodeStrikes(const std::string& jail, std::string_view in, std::vector<StoredStrike>* out) {
  while (!in.empty()) {
    uint32_t size = 0;
    if (!Take(&in, &size) || in.size() < size) return false;
    StoredStrike& k = out->emplace_back();
    k.jail = jail;
    k.key.assign(in.data(), size);
    in.remove_prefix(size);
    if (!Take(&in, &k.count) || !Take(&in, &k.first_ns) || !Take(&in, &k.last_ns)) return false;
  }
  return true;
}

// Everything a file of the current schema holds.
SqlStatus ReadContents(sqlite3* db, Contents* out) {
  // A million records: growing the vectors step by step would copy them and fault in
  // twice their memory.
  int64_t bans = 0;
  int64_t strikes = 0;
  if (SqlStatus err = QueryInt(db, "SELECT count(*) FROM bans", &bans)) return err;
  if (SqlStatus err = QueryInt(db, "SELECT total(count) FROM strikes", &strikes)) return err;
  out->bans.reserve(static_cast<size_t>(std::clamp<int64_t>(bans, 0, 1 << 24)));
  out->strikes.reserve(static_cast<size_t>(std::clamp<int64_t>(strikes, 0, 1 << 24)));
  if (SqlStatus err = ReadRows(db,
                               "SELECT jail, key, log_line, log_path, source, start_ns, end_ns, "
                               "offence, commands_ok, pending, actions FROM bans ORDER BY seq",
                               [&](sqlite3_stmt* s) {
                                 StoredBan& b = out->bans.emplace_back();
                                 b.jail = ColumnText(s, 0);
                                 b.key = ColumnText(s, 1);
                                 b.log_line = ColumnText(s, 2);
                                 b.log_path = ColumnText(s, 3);
                                 b.source = ColumnText(s, 4);
                                 b.start_ns = sqlite3_column_int64(s, 5);
                                 b.end_ns = sqlite3_column_int64(s, 6);
                                 b.offence = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
                                 b.commands_ok = sqlite3_column_int64(s, 8) != 0;
                                 b.pending = sqlite3_column_int64(s, 9) != 0;
                                 b.actions = ColumnText(s, 10);
                               })) {
    return err;
  }
  if (SqlStatus err =
          ReadRows(db, "SELECT history, key, last_start_ns, count FROM offences ORDER BY rowid",
                   [&](sqlite3_stmt* s) {
                     StoredOffence& o = out->offences.emplace_back();
                     o.history = ColumnText(s, 0);
                     o.key = ColumnText(s, 1);
                     o.last_start_ns = sqlite3_column_int64(s, 2);
                     o.count = static_cast<uint32_t>(sqlite3_column_int64(s, 3));
                   })) {
    return err;
  }
  bool malformed = false;
  if (SqlStatus err = ReadRows(
          db, "SELECT jail, count, records FROM strikes ORDER BY rowid", [&](sqlite3_stmt* s) {
            const std::string jail = ColumnText(s, 0);
            const int64_t count = sqlite3_column_int64(s, 1);
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 2));
            const int size = sqlite3_column_bytes(s, 2);
            std::string_view records;
            if (bytes != nullptr && size > 0) {
              records = std::string_view(bytes, static_cast<size_t>(size));
            }
            const size_t before = out->strikes.size();
            if (!DecodeStrikes(jail, records, &out->strikes) ||
                out->strikes.size() - before != static_cast<uint64_t>(count)) {
              malformed = true;
            }
          })) {
    return err;
  }
  if (malformed) return SqlError{SQLITE_CORRUPT, "malformed strike records"};
  return ReadRows(db, "SELECT value FROM meta WHERE name = 'boot_id'",
                  [&](sqlite3_stmt* s) { out->boot_id = ColumnText(s, 0); });
}

// The directory part of an absolute path.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens (creating it, mode 0600) and locks the state file. The lock lives as long as the
// returned descriptor; it is an flock on its own open file description, which SQLite's
// POSIX record locks on the same file neither see nor disturb.
base::Result<base::UniqueFd> OpenLocked(const std::string& path) {
  // A file moved aside between our open and our lock would leave us holding a name nobody
  // uses any more: the lock counts only once the path still names the locked file.
  for (int attempt = 0;; ++attempt) {
    base::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
      const int saved = errno;
      if (saved == ELOOP) return base::Error(fmt::format("state file {}: a symbolic link", path));
      if (saved == EISDIR || saved == ENXIO) {
        return base::Error(fmt::format("state file {}: not a regular file", path));
      }
      return base::OsError("open", path, saved);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) {
      return base::Error(fmt::format("state file {}: not a regular file", path));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return base::Error(fmt::format("state file {} is in use by another tavrind", path));
      }
      return base::OsError("lock", path, errno);
    }
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      return fd;
    }
    if (attempt == 10) {
      return base::Error(fmt::format("state file {}: replaced while being locked", path));
    }
  }
}

// Renames an unusable file to "<path>.corrupt.<unix time>" (".<n>" appended when that name
// is taken) and takes its WAL along: a WAL left behind would be applied to the new file.
base::Result<std::string> MoveAside(const std::string& path) {
  const std::string stem = fmt::format("{}.corrupt.{}", path, ::time(nullptr));
  for (int n = 0;; ++n) {
    std::string aside = n == 0 ? stem : fmt::format("{}.{}", stem, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
      ::unlink((path + "-shm").c_str());
      return aside;
    }
    if (errno != EEXIST || n == 100) return base::OsError("rename", path, errno);
  }
}

// Opens an SQLite connection on the state file. Symbolic links are never followed.
base::Result<DbHandle> OpenConnection(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);  // sqlite3_open_v2 may hand back a handle even on failure
  if (rc != SQLITE_OK) {
    return base::Error(fmt::format("state file {}: {}", path, ErrorOf(db.get(), rc).why));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return db;
}

// A write that could not be made, kept in memory until it can.
struct PutBansOp {
  std::vector<StoredBan> bans;
};
struct RemoveBansOp {
  std::string jail;
  std::vector<std::string> keys;
};
struct SaveStrikesOp {
  std::string jail;
  std::vector<StoredStrike> strikes;
};
struct SaveOffencesOp {
  std::string history;
  std::vector<StoredOffence> offences;
};
struct SetBootIdOp {
  std::string boot_id;
};
using HeldWrite = std::variant<PutBansOp, RemoveBansOp, SaveStrikesOp, SaveOffencesOp, SetBootIdOp>;

// Whether a held write makes an earlier one pointless: each snapshot replaces the whole
// of its jail's strikes or its history's offences, so only the latest one is kept.
bool Supersedes(const HeldWrite& later, const HeldWrite& earlier) {
  if (later.index() != earlier.index()) return false;
  if (const auto* s = std::get_if<SaveStrikesOp>(&later)) {
    return s->jail == std::get<SaveStrikesOp>(earlier).jail;
  }
  if (const auto* o = std::get_if<SaveOffencesOp>(&later)) {
    return o->history == std::get<SaveOffencesOp>(earlier).history;
  }
  return std::holds_alternative<SetBootIdOp>(later);
}

// What opening a file's database came to.
enum class Outcome {
  kOk,
  kUnusable,     // corrupt, not a database, or of a schema this build cannot take
  kWriteFailed,  // readable, but the schema or the boot id could not be written yet
};

// Copies the WAL back into the database file on a thread of its own, through a connection
// of its own. A checkpoint syncs both files (milliseconds on a disk); made by the writing
// connection, as SQLite does by default, it would fall on whichever ban committed the
// thousandth page. A passive checkpoint never blocks the writer.
class Checkpointer {
 public:
  // Null when the second connection cannot be opened: the writer then checkpoints itself.
  static std::unique_ptr<Checkpointer> Start(const std::string& path) {
    base::Result<DbHandle> db = OpenConnection(path, SQLITE_OPEN_READWRITE);
    if (!db.ok()) return nullptr;
    auto checkpointer = std::unique_ptr<Checkpointer>(new Checkpointer(std::move(db.value())));
    checkpointer->thread_ = std::thread([c = checkpointer.get()] { c->Run(); });
    return checkpointer;
  }

  ~Checkpointer() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.Signal();
    thread_.join();
  }

  void Request() {
    {
      base::MutexLock lock(mu_);
      wanted_ = true;
    }
    cv_.Signal();
  }

 private:
  explicit Checkpointer(DbHandle db) : db_(std::move(db)) {}

  void Run() {
    for (;;) {
      {
        base::MutexLock lock(mu_);
        while (!wanted_ && !stop_) cv_.Wait(mu_);
        if (stop_) return;
        wanted_ = false;
      }
      // A failure (a full disk) leaves the frames in the WAL for the next attempt.
      sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }

  const DbHandle db_;  // used by the thread alone
  base::Mutex mu_;
  base::CondVar cv_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// WAL pages after which a checkpoint is asked for (SQLite's own default).
constexpr int kCheckpointPages = 1000;

}  // namespace

struct Store::Impl {
  Impl(std::string p, base::UniqueFd fd) : path(std::move(p)), lock_fd(std::move(fd)) {}

  // Opens the connection, checks the file and reads what it holds, then brings it to the
  // current schema. Nothing is written before the file has passed every check, so a file
  // moved aside keeps the bytes it had. `why` says what went wrong unless the outcome is
  // kOk. Failures that say nothing about the file (it is busy, memory ran out) are errors.
  base::Result<Outcome> Prepare(std::string boot_id, std::string* why) REQUIRES(mu) {
    base::Result<DbHandle> opened = OpenConnection(path, SQLITE_OPEN_READWRITE);
    if (!opened.ok()) return opened.error();
    db = std::move(opened.value());
    sqlite3* d = db.get();
    const auto unusable = [&](const SqlError& err) -> base::Result<Outcome> {
      if (!IsUnusable(err.code))
        return base::Error(fmt::format("state file {}: {}", path, err.why));
      *why = err.why;
      return Outcome::kUnusable;
    };

    // The first read of the file's header.
    int64_t version = 0;
    if (SqlStatus err = QueryInt(d, "PRAGMA user_version", &version)) return unusable(*err);
    if (version < 0 || version > kSchemaVersion) {
      return unusable(SqlError{SQLITE_ERROR, fmt::format("unknown schema version {}", version)});
    }
    if (version == 0) {
      int64_t objects = 0;
      if (SqlStatus err = QueryInt(d, "SELECT count(*) FROM sqlite_schema", &objects)) {
        return unusable(*err);
      }
      if (objects > 0) return unusable(SqlError{SQLITE_ERROR, "tables without a schema version"});
    } else {
      if (SqlStatus err = QuickCheck(d)) return unusable(*err);
    }
    Contents contents;
    if (version == kSchemaVersion) {
      if (SqlStatus err = ReadContents(d, &contents)) return unusable(*err);
    } else if (version != 0) {
      // A file of an earlier schema is read after its migration; a build that adds a
      // schema step must also make that migration possible on a full disk.
      return base::Error(
          fmt::format("state file {}: schema version {} cannot be read yet", path, version));
    }
    loaded = std::move(contents);
    if (version < kSchemaVersion) migrate_from = static_cast<int>(version);
    Hold(SetBootIdOp{std::move(boot_id)});

    // The first writes: the journal mode, the schema and the boot id.
    if (SqlStatus err = CommitWithBacklog([]() -> SqlStatus { return std::nullopt; })) {
      if (!IsWriteFailure(err->code)) return unusable(*err);
      *why = err->why;
      return Outcome::kWriteFailed;
    }
    Succeeded();
    return Outcome::kOk;
  }

  // The connection's settings; the journal mode is stored in the file and changes only
  // outside a transaction.
  SqlStatus Configure() REQUIRES(mu) {
    sqlite3* d = db.get();
    std::string mode;
    if (SqlStatus err = ReadRows(d, "PRAGMA journal_mode=WAL",
                                 [&](sqlite3_stmt* s) { mode = ColumnText(s, 0); })) {
      return err;
    }
    if (mode != "wal") {
      return SqlError{SQLITE_CANTOPEN, fmt::format("journal mode {} instead of wal", mode)};
    }
    if (SqlStatus err = Exec(d,
                             "PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=67108864; "
                             "PRAGMA cache_size=-16384")) {
      return err;
    }
    // Replaces SQLite's own checkpoints after commits; until the checkpointer runs (while
    // the file is opened) the WAL just grows.
    sqlite3_wal_hook(d, &Impl::AfterCommit, this);
    return std::nullopt;
  }

  // Called by SQLite on the writing thread, with `mu` held, after each commit.
  static int AfterCommit(void* arg, sqlite3*, const char*, int wal_pages) {
    auto* impl = static_cast<Impl*>(arg);
    if (wal_pages >= kCheckpointPages && impl->checkpointer) impl->checkpointer->Request();
    return SQLITE_OK;
  }

  // Starts the checkpoints on a thread of their own, or leaves them to the writer.
  void StartCheckpointer() REQUIRES(mu) {
    checkpointer = Checkpointer::Start(path);
    if (!checkpointer) sqlite3_wal_autocheckpoint(db.get(), kCheckpointPages);
  }

  static SqlStatus QuickCheck(sqlite3* d) {
    std::string result;
    if (SqlStatus err = ReadRows(d, "PRAGMA quick_check(1)",
                                 [&](sqlite3_stmt* s) { result = ColumnText(s, 0); })) {
      return err;
    }
    if (result == "ok") return std::nullopt;
    // quick_check names the damage on lines of its own under a "*** in database main ***"
    // heading; the log gets it on one line.
    std::string detail;
    for (size_t start = 0; start < result.size();) {
      size_t end = result.find('\n', start);
      if (end == std::string::npos) end = result.size();
      std::string_view line(result.data() + start, end - start);
      if (!line.empty() && !line.starts_with("***")) {
        if (!detail.empty()) detail += "; ";
        detail += line;
      }
      start = end + 1;
    }
    return SqlError{SQLITE_CORRUPT, fmt::format("{} ({})", sqlite3_errstr(SQLITE_CORRUPT), detail)};
  }

  // Errors that say the file cannot serve as a state file: it is damaged, unreadable, not
  // a database, or its tables are not the ones its version promises.
  static bool IsUnusable(int code) {
    switch (code & 0xff) {
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_ERROR:
      case SQLITE_FORMAT:
      case SQLITE_MISMATCH:
      case SQLITE_SCHEMA:
      case SQLITE_CONSTRAINT:
      case SQLITE_RANGE:
      case SQLITE_TOOBIG:
      case SQLITE_IOERR:
        return true;
      default:
        return false;
    }
  }

  // Errors after which a later attempt may succeed (a full disk above all).
  static bool IsWriteFailure(int code) {
    switch (code & 0xff) {
      case SQLITE_FULL:
      case SQLITE_IOERR:
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_NOMEM:
        return true;
      default:
        return false;
    }
  }

  // The schema steps from `version` on, in the open transaction.
  SqlStatus MigrationSteps(int version) REQUIRES(mu) {
    for (; version < kSchemaVersion; ++version) {
      const Migration* step = nullptr;
      for (const Migration& m : kMigrations) {
        if (m.from == version) step = &m;
      }
      if (step == nullptr) {
        return SqlError{SQLITE_ERROR, fmt::format("no migration from schema version {}", version)};
      }
      if (SqlStatus err = Exec(db.get(), step->sql)) return err;
    }
    return Exec(db.get(), fmt::format("PRAGMA user_version={}", kSchemaVersion).c_str());
  }

  void Rollback() REQUIRES(mu) {
    if (sqlite3_get_autocommit(db.get()) == 0) Exec(db.get(), "ROLLBACK");
  }

  sqlite3_stmt* Stmt(Statement which, SqlStatus* err) REQUIRES(mu) {
    StmtHandle& slot = statements[which];
    if (!slot) {
      sqlite3_stmt* raw = nullptr;
      const int rc = sqlite3_prepare_v3(db.get(), kStatementSql[which], -1,
                                        SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
      slot.reset(raw);
      if (rc != SQLITE_OK) {
        *err = ErrorOf(db.get(), rc);
        slot.reset();
        return nullptr;
      }
    }
    return slot.get();
  }

  // Runs `body` in one transaction; on failure nothing of it stays.
  template <typename Body>
  SqlStatus Transaction(Body body) REQUIRES(mu) {
    SqlStatus err;
    sqlite3_stmt* begin = Stmt(kBegin, &err);
    if (begin == nullptr) return err;
    if ((err = StepWrite(db.get(), begin))) return err;
    err = body();
    if (!err) {
      if (sqlite3_stmt* commit = Stmt(kCommit, &err)) err = StepWrite(db.get(), commit);
    }
    if (err) Rollback();
    return err;
  }

  SqlStatus PutBans(std::span<const StoredBan> bans) REQUIRES(mu) {
    SqlStatus err;
    sqlite3_stmt* s = Stmt(kPutBan, &err);
    if (s == nullptr) return err;
    for (const StoredBan& b : bans) {
      BindText(s, 1, b.jail);
      BindText(s, 2, b.key);
      BindText(s, 3, b.log_line);
      BindText(s, 4, b.log_path);
      BindText(s, 5, b.source);
      sqlite3_bind_int64(s, 6, b.start_ns);
      sqlite3_bind_int64(s, 7, b.end_ns);
      sqlite3_bind_int64(s, 8, b.offence);
      sqlite3_bind_int(s, 9, b.commands_ok ? 1 : 0);
      sqlite3_bind_int(s, 10, b.pending ? 1 : 0);
      BindText(s, 11, b.actions);
      if ((err = StepWrite(db.get(), s))) return err;
    }
    return std::nullopt;
  }

  SqlStatus RemoveBans(std::string_view jail, std::span<const std::string> keys) REQUIRES(mu) {
    SqlStatus err;
    sqlite3_stmt* s = Stmt(kRemoveBan, &err);
    if (s == nullptr) return err;
    for (const std::string& key : keys) {
      BindText(s, 1, jail);
      BindText(s, 2, key);
      if ((err = StepWrite(db.get(), s))) return err;
    }
    return std::nullopt;
  }

  SqlStatus SaveStrikes(std::string_view jail, std::span<const StoredStrike> strikes) REQUIRES(mu) {
    SqlStatus err;
    sqlite3_stmt* del = Stmt(kDeleteStrikes, &err);
    if (del == nullptr) return err;
    BindText(del, 1, jail);
    if ((err = StepWrite(db.get(), del))) return err;
    sqlite3_stmt* s = Stmt(kInsertStrike, &err);
    if (s == nullptr) return err;
    // Every record goes in under the jail's name, whatever its own field says: the call
    // replaces the strikes of `jail` and only those.
    for (size_t start = 0; start < strikes.size(); start += kStrikesPerRow) {
      const auto part = strikes.subspan(start, std::min(kStrikesPerRow, strikes.size() - start));
      EncodeStrikes(part, &encoded);
      BindText(s, 1, jail);
      sqlite3_bind_int64(s, 2, static_cast<int64_t>(part.size()));
      sqlite3_bind_blob(s, 3, encoded.data(), static_cast<int>(encoded.size()), SQLITE_STATIC);
      if ((err = StepWrite(db.get(), s))) return err;
    }
    return std::nullopt;
  }

  SqlStatus SaveOffences(std::string_view history, std::span<const StoredOffence> offences)
      REQUIRES(mu) {
    SqlStatus err;
    sqlite3_stmt* del = Stmt(kDeleteOffences, &err);
    if (del == nullptr) return err;
    BindText(del, 1, history);
    if ((err = StepWrite(db.get(), del))) return err;
    sqlite3_stmt* s = Stmt(kInsertOffence, &err);
    if (s == nullptr) return err;
    BindText(s, 1, history);
    for (const StoredOffence& o : offences) {
      BindText(s, 2, o.key);
      sqlite3_bind_int64(s, 3, o.last_start_ns);
      sqlite3_bind_int64(s, 4, o.count);
      if ((err = StepWrite(db.get(), s))) return err;
    }
    return std::nullopt;
  }

  SqlStatus SetBootId(std::string_view boot_id) REQUIRES(mu) {
    SqlStatus err;
    sqlite3_stmt* s = Stmt(kSetMeta, &err);
    if (s == nullptr) return err;
    BindText(s, 1, kBootIdName);
    BindText(s, 2, boot_id);
    return StepWrite(db.get(), s);
  }

  SqlStatus Apply(const HeldWrite& write) REQUIRES(mu) {
    if (const auto* w = std::get_if<PutBansOp>(&write)) return PutBans(w->bans);
    if (const auto* w = std::get_if<RemoveBansOp>(&write)) return RemoveBans(w->jail, w->keys);
    if (const auto* w = std::get_if<SaveStrikesOp>(&write)) return SaveStrikes(w->jail, w->strikes);
    if (const auto* w = std::get_if<SaveOffencesOp>(&write)) {
      return SaveOffences(w->history, w->offences);
    }
    return SetBootId(std::get<SetBootIdOp>(write).boot_id);
  }

  void Hold(HeldWrite write) REQUIRES(mu) {
    std::erase_if(held, [&](const HeldWrite& earlier) { return Supersedes(write, earlier); });
    held.push_back(std::move(write));
  }

  // Runs the schema still to be written, the writes held back and then `apply`, all in
  // one transaction.
  template <typename ApplyFn>
  SqlStatus CommitWithBacklog(ApplyFn apply) REQUIRES(mu) {
    if (!configured) {
      if (SqlStatus e = Configure()) return e;
      configured = true;
    }
    return Transaction([&]() REQUIRES(mu) -> SqlStatus {
      if (migrate_from) {
        if (SqlStatus e = MigrationSteps(*migrate_from)) return e;
      }
      for (const HeldWrite& w : held) {
        if (SqlStatus e = Apply(w)) return e;
      }
      return apply();
    });
  }

  bool Backlog() const REQUIRES(mu) { return migrate_from || !held.empty(); }

  void Failed(const SqlError& err) REQUIRES(mu) {
    if (!holding) {
      logger::Log(
          "⚠️ State file {} could not be written ({}); keeping state in memory until it can be "
          "written again",
          path, err.why);
      holding = true;
    }
    next_retry = std::chrono::steady_clock::now() + retry_interval;
  }

  void Succeeded() REQUIRES(mu) {
    migrate_from.reset();
    held.clear();
    holding = false;
  }

  // Makes one write: `apply` runs it in the open transaction; `to_hold` gives it as a
  // HeldWrite, called only when it has to wait in memory.
  template <typename ApplyFn, typename HoldFn>
  void Write(ApplyFn apply, HoldFn to_hold) REQUIRES(mu) {
    if (Backlog() && std::chrono::steady_clock::now() < next_retry) {
      Hold(to_hold());
      return;
    }
    if (SqlStatus err = CommitWithBacklog(apply)) {
      Failed(*err);
      Hold(to_hold());
      return;
    }
    Succeeded();
  }

  void WritePutBans(std::span<const StoredBan> bans) REQUIRES(mu) {
    Write([&]() REQUIRES(mu) { return PutBans(bans); },
          [&]() -> HeldWrite {
            return PutBansOp{{bans.begin(), bans.end()}};
          });
  }
  void WriteRemoveBans(std::string_view jail, std::span<const std::string> keys) REQUIRES(mu) {
    Write([&]() REQUIRES(mu) { return RemoveBans(jail, keys); },
          [&]() -> HeldWrite {
            return RemoveBansOp{std::string(jail), {keys.begin(), keys.end()}};
          });
  }
  void WriteSaveStrikes(std::string_view jail, std::span<const StoredStrike> strikes) REQUIRES(mu) {
    Write([&]() REQUIRES(mu) { return SaveStrikes(jail, strikes); },
          [&]() -> HeldWrite {
            return SaveStrikesOp{std::string(jail), {strikes.begin(), strikes.end()}};
          });
  }
  void WriteSaveOffences(std::string_view history, std::span<const StoredOffence> offences)
      REQUIRES(mu) {
    Write([&]() REQUIRES(mu) { return SaveOffences(history, offences); },
          [&]() -> HeldWrite {
            return SaveOffencesOp{std::string(history), {offences.begin(), offences.end()}};
          });
  }

  // Tries the writes held back now, whenever the last attempt was.
  void Flush() REQUIRES(mu) {
    if (!Backlog()) return;
    if (SqlStatus err = CommitWithBacklog([]() -> SqlStatus { return std::nullopt; })) {
      Failed(*err);
      return;
    }
    Succeeded();
  }

  const std::string path;
  const base::UniqueFd lock_fd;  // holds the file's lock; closed after the connection

  mutable base::Mutex mu;
  DbHandle db GUARDED_BY(mu);
  // Set once before the store is handed out; its connection closes before `db`'s.
  std::unique_ptr<Checkpointer> checkpointer;
  std::array<StmtHandle, kStatementCount> statements GUARDED_BY(mu);
  std::string encoded GUARDED_BY(mu);             // one row of strike records, reused
  std::optional<Contents> loaded GUARDED_BY(mu);  // until Load hands it over
  // The version of a file whose schema steps are still to be written (a full disk).
  std::optional<int> migrate_from GUARDED_BY(mu);
  bool configured GUARDED_BY(mu) = false;  // the journal mode and settings are in force
  std::deque<HeldWrite> held GUARDED_BY(mu);
  bool holding GUARDED_BY(mu) = false;  // the message of the current run of failures is out
  std::chrono::steady_clock::time_point next_retry GUARDED_BY(mu);
  base::Duration retry_interval GUARDED_BY(mu) = kRetryInterval;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  if (!impl_) return;
  impl_->checkpointer.reset();
  base::MutexLock lock(impl_->mu);
  // A last try for writes still held back.
  if (impl_->db) impl_->Flush();
  for (StmtHandle& s : impl_->statements) s.reset();
  impl_->db.reset();
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::string boot_id) {
  if (path.empty() || path[0] != '/') {
    return base::Error(fmt::format("state file {}: not an absolute path", path));
  }
  const std::string dir = DirectoryOf(path);
  if (base::Status err = base::CheckOwnDirectory(dir, "state file " + path); !err.ok()) {
    return err.error();
  }
  // A second pass only after the first file was moved aside: the new one is empty.
  for (int pass = 0; pass < 2; ++pass) {
    base::Result<base::UniqueFd> locked = OpenLocked(path);
    if (!locked.ok()) return locked.error();
    auto impl = std::make_unique<Impl>(path, std::move(locked.value()));
    std::string why;
    base::Result<Outcome> outcome = [&] {
      base::MutexLock lock(impl->mu);
      return impl->Prepare(boot_id, &why);
    }();
    if (!outcome.ok()) return outcome.error();
    if (*outcome == Outcome::kOk || *outcome == Outcome::kWriteFailed) {
      base::MutexLock lock(impl->mu);
      if (*outcome == Outcome::kWriteFailed) {
        logger::Log(
            "⚠️ State file {} could not be written ({}); keeping state in memory until it can "
            "be written again",
            path, why);
        impl->holding = true;
        impl->next_retry = std::chrono::steady_clock::now() + impl->retry_interval;
      }
      impl->StartCheckpointer();
      return std::unique_ptr<Store>(new Store(std::move(impl)));
    }
    if (pass == 1) return base::Error(fmt::format("state file {}: {}", path, why));
    {
      base::MutexLock lock(impl->mu);
      for (StmtHandle& s : impl->statements) s.reset();
      impl->db.reset();
    }
    base::Result<std::string> aside = MoveAside(path);
    if (!aside.ok()) return aside.error();
    logger::Log(
        "⚠️ State file {} could not be used ({}); moved aside to {}, starting with empty state",
        path, why, aside.value());
  }
  return base::Error(fmt::format("state file {}: could not be opened", path));
}

base::Result<Contents> Store::Read(const std::string& path) {
  base::Result<DbHandle> opened = OpenConnection(path, SQLITE_OPEN_READONLY);
  if (!opened.ok()) return opened.error();
  sqlite3* db = opened->get();
  const auto failed = [&](const SqlError& err) {
    return base::Error(fmt::format("state file {}: {}", path, err.why));
  };
  Contents contents;
  // One read transaction, so that the tables come from one moment of the writer's work.
  if (SqlStatus err = Exec(db, "BEGIN")) return failed(*err);
  int64_t version = 0;
  if (SqlStatus err = QueryInt(db, "PRAGMA user_version", &version)) return failed(*err);
  if (version == 0) return contents;  // a file the daemon has only just created
  if (version != kSchemaVersion) {
    return failed(SqlError{SQLITE_ERROR, fmt::format("unknown schema version {}", version)});
  }
  if (SqlStatus err = ReadContents(db, &contents)) return failed(*err);
  Exec(db, "COMMIT");
  return contents;
}

base::Result<Contents> Store::Load() {
  base::MutexLock lock(impl_->mu);
  if (!impl_->loaded) {
    return base::Error(fmt::format("state file {}: already loaded", impl_->path));
  }
  Contents contents = std::move(*impl_->loaded);
  impl_->loaded.reset();
  return contents;
}

void Store::PutBans(std::span<const StoredBan> bans) {
  if (bans.empty()) return;
  base::MutexLock lock(impl_->mu);
  impl_->WritePutBans(bans);
}

void Store::RemoveBans(std::string_view jail, std::span<const std::string> keys) {
  if (keys.empty()) return;
  base::MutexLock lock(impl_->mu);
  impl_->WriteRemoveBans(jail, keys);
}

void Store::SaveStrikes(std::string_view jail, std::span<const StoredStrike> strikes) {
  base::MutexLock lock(impl_->mu);
  impl_->WriteSaveStrikes(jail, strikes);
}

void Store::SaveOffences(std::string_view history, std::span<const StoredOffence> offences) {
  base::MutexLock lock(impl_->mu);
  impl_->WriteSaveOffences(history, offences);
}

bool Store::HoldingBack() const {
  base::MutexLock lock(impl_->mu);
  return impl_->Backlog();
}

void Store::Flush() {
  base::MutexLock lock(impl_->mu);
  impl_->Flush();
}

void Store::SetRetryIntervalForTest(std::chrono::nanoseconds interval) {
  base::MutexLock lock(impl_->mu);
  impl_->retry_interval = interval;
  impl_->next_retry = {};
}

std::string ReadBootId(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string();
  std::string text;
  if (!base::ReadToEnd(fd.get(), &text, 4096).ok()) return std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace tavrind::state
