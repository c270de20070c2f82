// The daemon's memory across restarts (general.state_file): one SQLite database that holds
// every active ban, the offence history of growing bans and the strike records, and gives
// them back at start. Nothing else opens the file.
//
// Times are wall-clock (Unix nanoseconds): the monotonic clock starts again at every boot,
// so the daemon turns them back into monotonic times at start.
//
// Durability: the database runs in WAL mode with synchronous=NORMAL. A commit is a write
// into the WAL, no fsync, so a ban costs tens of microseconds and survives the daemon's
// crash (kill -9); the WAL is synced at each checkpoint. A power loss may lose the last
// commits, never the file's consistency; after it the boot id differs, the firewall is
// empty and every stored ban still in force is applied again anyway.
//
// A ban is stored twice: as pending (PutBans with pending = true) before its ban commands
// run, and as done afterwards. Whoever restores a pending ban does not know whether its
// commands ran. Its row is removed (RemoveBans) only after its unban commands ran.
//
// When a write fails because the disk is full (or any other write error), the store logs
// one message, keeps the failed writes in memory, in order, and replays them before the
// next write (while they keep failing, at most once a second: a ban must not pay for a
// replay of the whole backlog each time); a later success logs nothing. Of the strike and
// offence snapshots held back only the latest per jail or history is kept. Reads never
// change the file.
//
// Threads: a Store is safe from any thread; one mutex guards the connection and the
// writes held back. The daemon's ban consumers, unban timers, fleet thread, snapshot
// thread and main thread all call it. No call waits for anything but SQLite itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrind::state {

// The version of the schema this build writes. A file of a newer version, or of one this
// build has no migration from, is moved aside.
inline constexpr int kSchemaVersion = 1;

struct StoredBan {
  std::string jail;  // the jail's name
  std::string key;   // the banned address or network, canonical text (the BanEvent's IP)
  std::string log_line;
  std::string log_path;
  // Where the ban came from: empty for this server's own, the host name for a fleet ban,
  // "manual" for one made by hand.
  std::string source;
  int64_t start_ns = 0;     // wall clock, Unix nanoseconds
  int64_t end_ns = 0;       // when it is to be lifted (wall clock, Unix nanoseconds)
  uint32_t offence = 0;     // with repeat_bans, the n-th counted ban of the address; else 0
  bool commands_ok = true;  // every ban command succeeded
  bool pending = false;     // its ban commands may have run, their outcome is not stored
  // A digest of the jail's actions when the ban was made: a restart whose actions differ
  // cannot lift the ban with the commands that made it.
  std::string actions;

  bool operator==(const StoredBan&) const = default;
};

// One address's offence history entry. `history` names the history: the jail's name, or
// "*" for the one shared by every jail that counts bans across jails.
struct StoredOffence {
  std::string history;
  std::string key;
  int64_t last_start_ns = 0;  // start of its last counted ban (wall clock)
  uint32_t count = 0;         // bans that count, the last one included

  bool operator==(const StoredOffence&) const = default;
};

// One strike record of a jail.
struct StoredStrike {
  std::string jail;
  std::string key;
  int64_t count = 0;
  int64_t first_ns = 0;  // first strike of its window (wall clock)
  int64_t last_ns = 0;   // latest strike (wall clock)

  bool operator==(const StoredStrike&) const = default;
};

// Everything a file holds.
struct Contents {
  std::vector<StoredBan> bans;  // in the order they were first stored
  std::vector<StoredOffence> offences;
  std::vector<StoredStrike> strikes;
  // The boot id of the machine when the file was last opened for writing; empty for a new
  // file.
  std::string boot_id;

  bool operator==(const Contents&) const = default;
};

class Store {
 public:
  // Opens the daemon's state file, creating it (mode 0600) when missing. Refuses, with an
  // error for the fatal exit: a path that is not absolute, a symbolic link or not a regular
  // file, a directory that users other than root can write, and a file another process
  // holds (its lock is taken for the life of the store: one daemon per file). A file that
  // is unreadable, corrupt or of an unknown schema version is moved aside to
  // "<path>.corrupt.<unix time>" with one logged message, and a new empty one takes its
  // place. `boot_id` is recorded as the file's boot id once Load has read the old one.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, std::string boot_id);

  // Opens an existing file read-only, without its lock, for tools (the daemon may be
  // running and writing it). Changes nothing on disk.
  static base::Result<Contents> Read(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Everything the file held when it was opened; the boot id is the one stored before
  // Open's. Call once, at start, before any write.
  base::Result<Contents> Load();

  // Inserts or replaces the bans (keyed by jail and key) in one transaction.
  void PutBans(std::span<const StoredBan> bans);
  // Removes the bans of `jail` with these keys in one transaction; absent ones are fine.
  void RemoveBans(std::string_view jail, std::span<const std::string> keys);

  // Replaces every strike record of `jail` with `strikes` in one transaction.
  void SaveStrikes(std::string_view jail, std::span<const StoredStrike> strikes);
  // Replaces every entry of the history `history` with `offences` in one transaction.
  void SaveOffences(std::string_view history, std::span<const StoredOffence> offences);

  // Whether writes are being held back in memory since a write failed.
  bool HoldingBack() const;

  // Tries the writes held back now, however recent the last attempt (for the stop).
  void Flush();

  // Tests only: the least time between two attempts to write what is held back.
  void SetRetryIntervalForTest(std::chrono::nanoseconds interval);

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The machine's boot id (/proc/sys/kernel/random/boot_id, or the file given), without
// its line end; empty when it cannot be read.
std::string ReadBootId(const std::string& path = "/proc/sys/kernel/random/boot_id");

}  // namespace tavrind::state
