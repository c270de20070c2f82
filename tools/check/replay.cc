/*
 * Replays log lines through the daemon's own analyzers and ban managers. The constructor builds
 * one Run and one JailReplay per jail, in the order given, so index j in runs_ and results_ always
 * names the same jail. Every Run shares one fake clock, one recording runner and one set of
 * offence histories. Feed moves the clock, fires due unbans, classifies the line in each jail and
 * tallies the verdict. A ban event is taken from the analyzer at once and handed to the manager,
 * whose recorded commands end up in a BanRecord. FeedFile only cuts a file into lines for Feed.
 */
#include "check/replay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/line_splitter.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "jail/jail.h"
#include "watcher/watcher.h"

namespace tavrind::check {
namespace {

// Bytes asked of each read(): 1 << 20 = 1,048,576. The splitter is fed block after block, so this
// does not bound a line's length.
constexpr size_t kBlockBytes = 1 << 20;

}  // namespace

// One jail's analyzer and ban manager; the manager's commands go to the recorder and its
// unban timers fire when Feed runs them.
struct Replayer::Run {
  // Decides each line; its IsBanned hook is bound to the manager beside it.
  std::unique_ptr<analyzer::Analyzer> analyzer;
  // Takes the ban events and records, rather than runs, its commands through the shared recorder.
  std::unique_ptr<jail::Manager> manager;
  // Trusted address text -> index into per_trusted: the entry is looked up once per address.
  std::unordered_map<std::string, size_t> trusted_entry;
};

Replayer::Replayer(const std::vector<const config::Jail*>& jails,
                   const std::vector<std::string>& whitelist,
                   const std::vector<std::string>& trusted_networks)
    : histories_(std::make_unique<jail::OffenceHistories>(jails)) {
  for (const config::Jail* jail : jails) {
    auto run = std::make_unique<Run>();
    run->analyzer = analyzer::NewAnalyzer(*jail, whitelist, trusted_networks, clock_);
    run->manager = jail::NewManager(*jail, recorder_, clock_, base::TimerQueue::Driver::kCaller,
                                    histories_->For(*jail));
    jail::Manager* manager = run->manager.get();
    // The analyzer asks this jail's own manager, so a later line from an address this replay
    // banned is dropped as kBanned. The raw pointer stays valid while the Run holds the manager.
    run->analyzer->IsBanned = [manager](std::string_view ip) { return manager->IsBanned(ip); };
    runs_.push_back(std::move(run));
    // Pushed in step with runs_: Feed pairs them by index.
    JailReplay& result = results_.emplace_back();
    result.jail = jail;
    // Tells the report whether to show a trusted column for this replay.
    result.trusts = !trusted_networks.empty() || !jail->TrustedNetworks.empty();
    // Sized to the ignore strings and rules so that Decision::ignore and Decision::rule can index
    // them directly.
    result.per_ignore.assign(jail->IgnoreStrings.size(), 0);
    result.per_rule.assign(jail->Rules.size(), 0);
  }
}

Replayer::~Replayer() = default;

void Replayer::Feed(std::string_view line, std::string_view path) {
  ++lines_;
  // Each line gets its own instant, one nanosecond after the last; the first line is one
  // nanosecond past the clock's start.
  clock_.Advance(base::Duration(1));
  for (size_t j = 0; j < runs_.size(); ++j) {
    Run& run = *runs_[j];
    JailReplay& r = results_[j];
    // Unbans whose time has come happen before the line arrives.
    run.manager->RunDueUnbans();
    const analyzer::Decision d = run.analyzer->ProcessLine(line, path);
    // Counted before the switch, so lines that a rule matched but a later screen dropped still
    // show in per_rule.
    if (d.rule >= 0) ++r.per_rule[static_cast<size_t>(d.rule)];
    switch (d.verdict) {
      case analyzer::Verdict::kIgnored:
        ++r.ignored;
        ++r.per_ignore[static_cast<size_t>(d.ignore)];
        break;
      case analyzer::Verdict::kNoMatch:
        ++r.no_match;
        break;
      case analyzer::Verdict::kNoAddress:
        ++r.no_address;
        break;
      case analyzer::Verdict::kNotAnAddress:
        ++r.not_an_address;
        break;
      case analyzer::Verdict::kAmbiguous:
        ++r.ambiguous;
        break;
      case analyzer::Verdict::kBanned:
        ++r.banned;
        break;
      case analyzer::Verdict::kLocal:
        ++r.local;
        break;
      case analyzer::Verdict::kWhitelisted:
        ++r.whitelisted;
        break;
      case analyzer::Verdict::kTrusted: {
        ++r.trusted;
        auto [it, fresh] = run.trusted_entry.try_emplace(std::string(d.ip), 0);
        if (fresh) {
          // An address for which TrustedBy gives nothing is counted under the empty text.
          const std::string entry = run.analyzer->TrustedBy(d.ip).value_or("");
          auto slot = std::find_if(r.per_trusted.begin(), r.per_trusted.end(),
                                   [&](const auto& p) { return p.first == entry; });
          // New entries are only appended, so cached indices stay valid and per_trusted keeps
          // first-seen order.
          if (slot == r.per_trusted.end()) slot = r.per_trusted.insert(slot, {entry, 0});
          it->second = static_cast<size_t>(slot - r.per_trusted.begin());
        }
        ++r.per_trusted[it->second].second;
        break;
      }
      case analyzer::Verdict::kForgets:  // a success line: the strikes went, nothing counts
        break;
      case analyzer::Verdict::kCounts:  // Classify only
      case analyzer::Verdict::kStrike:
        ++r.strikes;
        break;
      case analyzer::Verdict::kBan: {
        ++r.strikes;
        // The ban consumer's part, at once: the queue never holds more than this event.
        std::optional<config::BanEvent> event = run.analyzer->BanEvents.TryReceive();
        if (!event) break;
        // Asked before BanIP runs, at the current fake instant. This is the duration shown with
        // the ban and used to render its commands.
        const base::Duration ban_time = run.manager->BanTimeFor(event->IP, clock_.Now());
        run.manager->BanIP(*event);
        BanRecord& ban = r.bans.emplace_back();
        ban.rule = d.rule + 1;
        ban.strikes = d.count;
        // Only for a network ban: the event's IP is then the network, and the last strike's own
        // address is kept beside it.
        if (!d.network().empty()) ban.address = std::string(d.address());
        ban.line_number = lines_;
        ban.ban_time = ban_time;
        // Take drains the recorder, so calls from this ban never leak into the next one; calls
        // that are not bans are dropped.
        for (executor::RecordingRunner::Call& call : recorder_.Take()) {
          if (call.kind != executor::ActionKind::kBan) continue;
          // nft_set actions show the ban's duration as their element's timeout.
          ban.ban = call.duration > base::Duration(0)
                        ? std::move(call.commands)
                        : executor::RenderCommands(run.manager->Config.Actions,
                                                   executor::ActionKind::kBan, *event, ban_time);
        }
        // Shown beside the ban: most unban timers fire after the replay has ended.
        ban.unban = executor::RenderCommands(run.manager->Config.Actions,
                                             executor::ActionKind::kUnban, *event);
        ban.event = std::move(*event);
        break;
      }
    }
  }
}

base::Status Replayer::FeedFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Errors read "open <path>: <reason>".
  if (!fd) return base::OsError("open", path, errno);
  // Cut into lines as the daemon's watcher cuts them, long lines included.
  base::LineSplitter lines(watcher::kMaxLineBytes);
  // The splitter's flag is ignored, and returning true always asks for more lines.
  auto feed = [&](std::string_view line, bool) {
    Feed(line, path);
    return true;
  };
  std::string buffer(kBlockBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal is simply retried.
      if (errno == EINTR) continue;
      return base::OsError("read", path, errno);
    }
    if (n == 0) break;
    lines.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), feed);
  }
  // Emits a last line that has no trailing '\n'.
  lines.Flush(feed);
  return base::Status::Ok();
}

}  // namespace tavrind::check
