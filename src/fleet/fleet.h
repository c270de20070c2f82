// The fleet: servers that share their bans through a Redis server they all reach. Owns the
// fleet thread, its two Redis connections (one subscribed to `<prefix>:bans`, one for
// commands), the queue of local bans to publish and the list of jails that take part.
//
// Publishing: a jail with fleet: true hands each of its own bans, after the ban commands
// have run, to Publish, which only queues it (kPublishQueueCapacity bans; when the queue is
// full the ban is not shared and is counted, never waited for). The fleet thread signs it,
// publishes it on `<prefix>:bans` and stores it under `<prefix>:ban:<jail>:<address>` for
// the rest of the ban, so a server that connects later catches up.
//
// Applying: each message on the channel (and, after every connect, each stored ban) is
// verified (fleet/message.h), passed through the jail's address screens (the analyzer's
// ScreenBan) and banned through the jail's manager (BanFromFleet) for the rest of the
// remote ban, on the fleet thread, in the order Redis delivers them. Own messages, jails
// this server does not have or does not share, and addresses already banned change
// nothing. Remote bans are never published again.
//
// Shared strikes (a jail with fleet_strikes: true): the analyzer hands each strike that
// passed its screens and stayed below the local threshold to ShareStrike, and each key whose
// strikes went here (a forgets line, a local ban) to ShareReset. Both only append to the
// jail's own pending batch, which only its line consumer touches: no lock and, once the
// batch's buffers have grown, no allocation. The key is held inline, the line and its path
// are copied into the batch's one text buffer (never sent to Redis: they are for the ban
// that a shared threshold may start). At the end of each batch of lines (ShareFlush) or
// every kStrikesPerHandOff strikes, the batch goes to the fleet thread under one short
// lock, and an emptied one comes back. At most kStrikeQueueCapacity strikes wait; those
// beyond are not shared and are counted, never waited for. The fleet thread takes all
// that wait at each turn, merges the strikes of one key (until a reset of that key) into
// one increment, and sends them as pipelined calls of one Lua script (kStrikesPerCall keys
// each) that counts each under `<prefix>:strikes:<jail>:<key>` atomically: a value that is
// no small count (another type, a long or foreign text) is replaced, the key expires
// find_time after its latest strike on Redis's own clock, and the call whose increment
// brings the count to the rule's threshold deletes the key, so exactly one server sees the
// threshold reached. That server bans, with the line of its latest strike of the key,
// through the jail's own road (Analyzer::BanFromSharedCount, then BanIP, which publishes
// as any ban). While Redis is away, strikes are dropped: the jail counts locally.
//
// Faults: every Redis call has a time limit; a lost or unreachable Redis is logged once
// and retried with a backoff from 1 s doubling up to 30 s, while the jails go on banning
// locally. Dropped messages are logged at most once a minute per source.
//
// Threads: Join and Start run on the main thread before the fleet thread exists; Publish
// runs on ban consumer threads, the analyzers' ShareStrike, ShareReset and ShareFlush hooks
// on line consumer threads (each jail's on its own); everything else on the fleet thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analyzer/analyzer.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/unique_fd.h"
#include "config/config.h"
#include "config/fleet.h"
#include "fleet/message.h"
#include "fleet/redis.h"
#include "jail/jail.h"

namespace tavrind::fleet {

// Local bans waiting for the fleet thread; more are dropped and counted.
inline constexpr size_t kPublishQueueCapacity = 4096;

// Strikes waiting for the fleet thread (fleet_strikes); more are dropped and counted.
inline constexpr size_t kStrikeQueueCapacity = 16384;
// Keys counted by one call of the script.
inline constexpr size_t kStrikesPerCall = 256;
// Strikes a line consumer gathers before it hands them over, even within a batch of lines.
inline constexpr size_t kStrikesPerHandOff = 1024;
// The longest key a strike holds: the canonical text of an address or a network.
inline constexpr size_t kMaxStrikeKeySize = analyzer::kNetworkTextSize;

// The script that counts strikes: KEYS are the strike keys, ARGV[1] the window in
// milliseconds, ARGV[2i] the threshold of KEYS[i] (0: delete the key) and ARGV[2i + 1] its
// number of strikes. Returns the count of each key after its strikes (0 for a deletion); a
// count that reached its threshold has been deleted.
extern const std::string_view kStrikeScript;

// The test daemon's stand-in for a server whose wall clock is `seconds` off; the daemon
// never calls it.
void ShiftWallClockForTests(int64_t seconds);

struct Timing {
  std::chrono::milliseconds io_timeout{2000};          // connecting, and every call
  std::chrono::milliseconds first_retry{1000};         // after a loss or a failed connect
  std::chrono::milliseconds max_retry{30000};          // the backoff's cap
  std::chrono::milliseconds ping_interval{5000};       // checks a quiet connection
  std::chrono::milliseconds drop_log_interval{60000};  // lines about dropped messages
};

class Fleet {
 public:
  // `settings` must be validated (key and password filled in) and outlive the fleet.
  explicit Fleet(const config::FleetSettings& settings, Timing timing = {});
  // Stops and joins the fleet thread (tests; the daemon never destroys its fleet).
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Makes a jail take part: remote bans for `jail_name` go through these, and the
  // manager's own bans are published. Before Start, and before the manager's first ban.
  void Join(const std::string& jail_name, jail::Manager& manager, analyzer::Analyzer& analyzer);

  // Starts the fleet thread: it connects, catches up and subscribes.
  void Start();

  // Queues a local ban for publishing; false when the queue is full (the ban is dropped
  // and counted). Never blocks beyond the queue's short lock.
  bool Publish(const config::BanEvent& event, base::Duration ban_time);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Strikes not shared because the strike queue was full.
  uint64_t strikes_dropped() const { return strikes_dropped_.load(std::memory_order_relaxed); }

 private:
  struct Member;
  struct Strike {
    int64_t threshold;  // the rule's; 0 asks for the key's count to be deleted
    // The line (cut to kMaxLineSize) and its path in the batch's text; empty for a reset.
    uint32_t line_at, line_size, path_at, path_size;
    uint8_t key_size;
    std::array<char, kMaxStrikeKeySize> key;  // what it counted for: an address or a network
    std::string_view Key() const { return {key.data(), key_size}; }
  };
  // Strikes of one jail in the order its line consumer made them.
  struct StrikeBatch {
    const Member* member = nullptr;
    std::vector<Strike> strikes;
    std::string text;  // the strikes' lines and paths
    // The latest path in `text`: the lines of a batch usually share one.
    uint32_t path_at = 0, path_size = 0;
    bool has_path = false;
    void Clear() {
      strikes.clear();
      text.clear();
      has_path = false;
    }
    std::string_view Text(uint32_t at, uint32_t size) const { return {text.data() + at, size}; }
  };
  struct Member {
    jail::Manager* manager;
    analyzer::Analyzer* analyzer;
    std::string strike_prefix = {};  // `<prefix>:strikes:<jail>:`
    std::string window_ms = {};      // the jail's find_time in milliseconds, as text
    // The strikes gathered since the last hand-off; only the jail's line consumer touches
    // it.
    StrikeBatch pending = {};
  };
  struct Outgoing {
    config::BanEvent event;
    int64_t duration_s;
    int64_t start_unix;
  };

  void Loop(const std::stop_token& stop);
  base::Status Connect();
  void Disconnect();
  base::Status SendQueued();
  base::Status Send(const Outgoing& out);
  base::Status CatchUp(const std::stop_token& stop);
  base::Status ReadSubscription();
  void Handle(std::string_view wire);
  void ReportDrops();
  // Adds a strike (or, with threshold 0, a reset) to the member's pending batch; on the
  // member's line consumer.
  void QueueStrike(Member& member, std::string_view key, int64_t threshold, std::string_view line,
                   std::string_view path) EXCLUDES(strikes_mu_);
  // Hands the member's pending batch to the fleet thread (as much of it as the queue has
  // room for); on the member's line consumer.
  void HandOffStrikes(Member& member) EXCLUDES(strikes_mu_);
  // Takes the queued strikes and counts them in Redis (drops them while Redis is
  // away), then bans those whose count reached the threshold.
  base::Status SendStrikes() EXCLUDES(strikes_mu_);
  base::Status CountStrikes(const std::vector<StrikeBatch>& batches);
  // Whether a dropped message may be logged now; if not, it is counted for ReportDrops.
  bool MayLogDrop();
  // The wall-clock seconds the fleet's messages are dated and judged by: this machine's
  // clock, or, where strikes are shared, Redis's (as of the last connect).
  int64_t FleetNow() const;

  const config::FleetSettings& settings_;
  const Timing timing_;
  const config::RedisEndpoint endpoint_;
  const std::string channel_;
  std::map<std::string, Member, std::less<>> members_;  // written before Start only
  base::Channel<Outgoing> queue_{kPublishQueueCapacity};
  base::UniqueFd wake_;         // an eventfd: Publish and a stop request wake the fleet thread
  const std::string instance_;  // this process's id in its messages
  const int64_t started_unix_;  // bans that began before are not another server's
  std::atomic<uint64_t> dropped_{0};
  // The batches handed over (at most kStrikeQueueCapacity strikes in all): a line consumer
  // takes this lock once per batch of lines, the fleet thread once per turn to take them
  // all with one swap and once to give the emptied batches back, for reuse.
  base::Mutex strikes_mu_;
  std::vector<StrikeBatch> queued_ GUARDED_BY(strikes_mu_);
  size_t queued_strikes_ GUARDED_BY(strikes_mu_) = 0;
  std::vector<StrikeBatch> spare_ GUARDED_BY(strikes_mu_);
  // Set by the first strike queued since the fleet thread last took strikes: one wake-up
  // per turn, not one write per strike.
  std::atomic<bool> strike_wake_pending_{false};
  std::atomic<uint64_t> strikes_dropped_{0};
  const std::string script_sha_;  // the SHA-1 of kStrikeScript, for EVALSHA
  bool share_strikes_ = false;    // a member counts its strikes in the fleet; before Start
  std::atomic<int64_t> clock_offset_s_{0};  // Redis's clock less ours (share_strikes_ only)

  // The fleet thread's own state.
  std::unique_ptr<RedisConnection> sub_, cmd_;
  std::optional<Outgoing> unsent_;  // taken from the queue, not yet sent when Redis went
  std::chrono::steady_clock::time_point last_command_;
  bool any_drop_logged_ = false;
  std::chrono::steady_clock::time_point drop_logged_at_;  // the last line about dropped ones
  uint64_t unlogged_drops_ = 0;                           // dropped since, not logged yet
  bool twin_logged_ = false;  // another server with our host name was seen and logged
  uint64_t drops_reported_ = 0;
  std::chrono::steady_clock::time_point drops_reported_at_;
  uint64_t strike_drops_reported_ = 0;
  std::chrono::steady_clock::time_point strike_drops_reported_at_;
  bool any_script_error_logged_ = false;
  std::chrono::steady_clock::time_point script_error_logged_at_;
  std::vector<StrikeBatch> strike_batches_;  // reused by SendStrikes

  std::jthread thread_;  // last: stopped first
};

}  // namespace tavrind::fleet
