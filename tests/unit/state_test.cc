// The state file against real SQLite files: what goes in comes back after a reopen, files
// that cannot serve are moved aside, the lock holds across processes, and a full disk
// loses nothing once space returns.
#include "state/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tavrind::state {
namespace {

using namespace std::string_literals;
using tavrind::testing::CapturedLog;
using tavrind::testing::ReadFileOrEmpty;
using tavrind::testing::TempDir;
using tavrind::testing::WriteFile;

// Builds a ban whose log line names its key and whose end lies 600'000'000'000 ns, ten minutes,
// after its start: with the default start of 1'700'000'000'000'000'000 the end is
// 1'700'000'600'000'000'000. Fields not set here keep StoredBan's defaults, so tests change only
// what they check.
StoredBan Ban(std::string jail, std::string key, int64_t start = 1'700'000'000'000'000'000) {
  StoredBan b;
  b.jail = std::move(jail);
  b.key = std::move(key);
  b.log_line = "Failed password for root from " + b.key;
  b.log_path = "/var/log/auth.log";
  b.start_ns = start;
  b.end_ns = start + 600'000'000'000;
  return b;
}

StoredStrike Strike(std::string jail, std::string key, int64_t count) {
  // The last two fields are 1'000 and 2'000 times the count, so Strike("sshd", "z", 2) carries 2,
  // 2'000 and 4'000. Strikes with different counts differ in every number, which lets a comparison
  // show which write survived.
  return StoredStrike{std::move(jail), std::move(key), count, 1'000 * count, 2'000 * count};
}

// Runs SQL on a database file of the test's own, creating it.
void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases it; err stays null on success, which gives
  // an empty message.
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  // The connection is closed before the result is asserted, so a failing statement still releases
  // the file.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The names in a directory that start with `prefix`.
std::vector<std::string> Names(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A missing directory gives an empty list rather than a failure.
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(prefix)) out.push_back(name);
  }
  closedir(d);
  // readdir returns names in no fixed order; sorting makes the result comparable with EXPECT_EQ.
  std::sort(out.begin(), out.end());
  return out;
}

// The exact warning the store logs when a write fails; why is the SQLite error text, e.g.
// "database or disk is full".
std::string WriteFailed(const std::string& path, const std::string& why) {
  return "⚠️ State file " + path + " could not be written (" + why +
         "); keeping state in memory until it can be written again";
}

class StateTest : public ::testing::Test {
 protected:
  // On failure this records a non-fatal test failure and returns nullptr, so callers follow it
  // with ASSERT_TRUE(store).
  std::unique_ptr<Store> OpenStore(const std::string& boot_id = "boot-1") {
    auto opened = Store::Open(path, boot_id);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    if (!opened.ok()) return nullptr;
    return std::move(opened.value());
  }
  // Opens the file and gives what it held.
  Contents Reopen(const std::string& boot_id = "boot-2") {
    // A fresh store on the same path, loaded once; a failed open or load gives an empty Contents,
    // so the caller's comparison fails instead of crashing.
    std::unique_ptr<Store> store = OpenStore(boot_id);
    if (!store) return {};
    auto contents = store->Load();
    EXPECT_TRUE(contents.ok()) << contents.error().message();
    return contents.ok() ? std::move(contents.value()) : Contents{};
  }

  // Members are initialised in declaration order, and path is built from dir, so dir must stay
  // declared before path.
  TempDir dir;
  // Captures log lines from fixture construction on, so each test can demand the exact set of
  // messages, often none.
  CapturedLog log;
  std::string path = dir.Path("state.db");
};

TEST_F(StateTest, EveryRecordKindComesBackAfterAReopen) {
  StoredBan own = Ban("sshd", "203.0.113.7");
  // The s suffix keeps the embedded NUL and the bytes after it; built from a plain char pointer,
  // the text would stop at the NUL.
  own.log_line = std::string("odd bytes: \xff\xfe and a NUL \0 inside"s);
  own.offence = 3;
  own.commands_ok = false;
  own.actions = "sha256:0f1e";
  // A negative start, an end of INT64_MAX and an offence of UINT32_MAX check that the extremes of
  // each column come back unchanged.
  StoredBan fleet = Ban("sshd", "2001:db8::/64", -5);
  fleet.source = "web-2";
  fleet.end_ns = INT64_MAX;
  fleet.offence = UINT32_MAX;
  const std::vector<StoredOffence> offences = {{"sshd", "203.0.113.7", 42, 3},
                                               {"sshd", "198.51.100.1", 43, 1}};
  const std::vector<StoredOffence> shared = {{"*", "203.0.113.7", 44, 2}};
  const std::vector<StoredStrike> strikes = {Strike("sshd", "198.51.100.2", 2),
                                             Strike("sshd", "198.51.100.3", 4)};
  const std::vector<StoredStrike> web = {Strike("web", "192.0.2.9", 1)};
  {
    std::unique_ptr<Store> store = OpenStore("boot-1");
    ASSERT_TRUE(store);
    auto first = store->Load();
    ASSERT_TRUE(first.ok());
    // A new file has no previous boot, so even boot_id is empty.
    EXPECT_EQ(first.value(), Contents{});  // a new file: nothing, not even a boot id
    // Load hands the contents over once; a second call on the same store is an error.
    EXPECT_FALSE(store->Load().ok());      // the contents are handed over once
    store->PutBans(std::vector<StoredBan>{own, fleet});
    store->SaveOffences("sshd", offences);
    store->SaveOffences("*", shared);
    store->SaveStrikes("sshd", strikes);
    store->SaveStrikes("web", web);
    EXPECT_FALSE(store->HoldingBack());
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits, so only the permission bits are compared: the
  // writer leaves the file readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Contents expected;
  expected.bans = {own, fleet};
  // Offences and strikes come back in the order their jails were written, sshd before "*" and
  // "web".
  expected.offences = {offences[0], offences[1], shared[0]};
  expected.strikes = {strikes[0], strikes[1], web[0]};
  // Contents.boot_id is the id stored by the previous open, here "boot-1", not the id of the open
  // that reads it.
  expected.boot_id = "boot-1";
  EXPECT_EQ(Reopen("boot-2"), expected);
  // The boot id of the open just made.
  EXPECT_EQ(Reopen("boot-3").boot_id, "boot-2");
  // A healthy round trip logs nothing.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(StateTest, WritesReplaceWhatTheyName) {
  std::unique_ptr<Store> store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Load().ok());
  StoredBan a = Ban("sshd", "192.0.2.1");
  StoredBan b = Ban("sshd", "192.0.2.2");
  StoredBan a_web = Ban("web", "192.0.2.1");
  store->PutBans(std::vector<StoredBan>{a, b, a_web});
  // A pending ban becomes done under the same key and keeps its place.
  a.pending = true;
  // Store::Read opens the file separately and sees the pending flag at index 0, so replacing a ban
  // keeps its place.
  store->PutBans(std::span(&a, 1));
  EXPECT_TRUE(Store::Read(path)->bans[0].pending);
  a.pending = false;
  // Changing end_ns makes the final comparison prove that the last put under the key won.
  a.end_ns += 1;
  store->PutBans(std::span(&a, 1));
  // Removing takes only the named jail's keys; absent keys are no error.
  store->RemoveBans("sshd", std::vector<std::string>{"192.0.2.2", "192.0.2.99"});
  store->RemoveBans("other", std::vector<std::string>{"192.0.2.1"});

  // Saving strikes replaces the named jail's whole set: sshd ends with only z, and the empty set
  // leaves web with none.
  store->SaveStrikes("sshd", std::vector<StoredStrike>{Strike("sshd", "x", 1)});
  store->SaveStrikes("web", std::vector<StoredStrike>{Strike("web", "y", 1)});
  store->SaveStrikes("sshd", std::vector<StoredStrike>{Strike("sshd", "z", 2)});
  store->SaveStrikes("web", {});
  store->SaveOffences("sshd", std::vector<StoredOffence>{{"sshd", "x", 1, 1}});
  store->SaveOffences("*", std::vector<StoredOffence>{{"*", "y", 1, 1}});
  store->SaveOffences("sshd", std::vector<StoredOffence>{{"sshd", "z", 2, 2}});
  // Destroys the writer so the open inside Reopen does not meet it still holding the file.
  store.reset();

  const Contents c = Reopen();
  EXPECT_EQ(c.bans, (std::vector<StoredBan>{a, a_web}));
  EXPECT_EQ(c.strikes, std::vector<StoredStrike>{Strike("sshd", "z", 2)});
  EXPECT_EQ(c.offences, (std::vector<StoredOffence>{{"*", "y", 1, 1}, {"sshd", "z", 2, 2}}));
}

// Files that cannot serve: each is moved aside with one message, and the daemon starts
// with an empty file that serves from then on.
struct UnusableCase {
  // Becomes the suffix of the test name through the naming lambda of the instantiation.
  std::string name;
  std::function<void(const std::string& path)> make;
  // The reason text that must appear inside the "could not be used" log line.
  std::string why;
};

// Reuses StateTest's directory, log capture and path for each parameter.
class UnusableFileTest : public StateTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableFileTest, IsMovedAsideAndAnEmptyFileTakesItsPlace) {
  GetParam().make(path);
  const std::string before = ReadFileOrEmpty(path);
  // Makes sure make left bytes behind, so the byte-for-byte comparison with the moved file means
  // something.
  ASSERT_FALSE(before.empty());

  // The old file's boot id is lost with it, so even boot_id comes back empty.
  const Contents c = Reopen("boot-9");
  EXPECT_EQ(c, Contents{});
  const std::vector<std::string> aside = Names(dir.path(), "state.db.corrupt.");
  // Exactly one file named "state.db.corrupt." plus a suffix; its bytes must equal the original's,
  // so the file was moved, not rewritten.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFileOrEmpty(dir.Path(aside[0])), before);
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"⚠️ State file " + path + " could not be used (" +
                                     GetParam().why + "); moved aside to " + dir.Path(aside[0]) +
                                     ", starting with empty state"});
  // The new file serves: the next start finds it and says nothing.
  EXPECT_EQ(Reopen().boot_id, "boot-9");
  // The second start reads the new file without adding a message.
  EXPECT_EQ(log.Lines().size(), 1u);
}

// A state file with enough bans to span many pages, its pages past the first then
// overwritten with garbage.
void CorruptPages(const std::string& path) {
  {
    auto store = Store::Open(path, "b");
    ASSERT_TRUE(store.ok());
    std::vector<StoredBan> bans;
    // 300 bans make the file longer than four 4096-byte blocks, which the next assertion checks
    // before any bytes are overwritten.
    for (int i = 0; i < 300; ++i) bans.push_back(Ban("sshd", "192.0.2." + std::to_string(i)));
    (*store)->PutBans(bans);
  }
  std::string bytes = ReadFileOrEmpty(path);
  ASSERT_GT(bytes.size(), 4u * 4096);
  // Every byte from offset 4096 on gets a fixed pattern computed from its offset, so each run
  // corrupts the file the same way and the expected error text stays stable; the first 4096 bytes
  // are left as they were.
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  WriteFile(path, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnusableFileTest,
    ::testing::Values(
        UnusableCase{"CorruptPages", CorruptPages,
                     "database disk image is malformed (Page 7: btreeInitPage() returns error code "
                     "11)"},
        UnusableCase{
            "UnknownSchemaVersion",
            [](const std::string& p) { Exec(p, "CREATE TABLE bans (x); PRAGMA user_version=99;"); },
            "unknown schema version 99"},
        UnusableCase{"NotADatabase",
                     [](const std::string& p) {
                       // More than 8192 bytes of text that begins with 'x' characters and is not
                       // an SQLite file, so SQLite reports "file is not a database".
                       WriteFile(p, std::string(8192, 'x') + "\ngeneral:\n  ban_time: 1h\n");
                     },
                     "file is not a database"},
        UnusableCase{
            "CurrentVersionWithoutItsTables",
            [](const std::string& p) { Exec(p, "CREATE TABLE other (x); PRAGMA user_version=1;"); },
            "no such table: bans"},
        UnusableCase{"NewFileOverForeignTables",
                     [](const std::string& p) { Exec(p, "CREATE TABLE bans (x);"); },
                     "tables without a schema version"}),
    [](const auto& info) { return info.param.name; });

struct RefusedCase {
  std::string name;
  // Gets the temporary directory and returns the path to pass to Store::Open, which may be
  // relative.
  std::function<std::string(const TempDir&)> make;  // gives the path to open
  // Both placeholders are replaced before the comparison, {dir} by the text before the path's last
  // '/'.
  std::string error;  // with {path} and {dir} for the path and its directory
};

// Not based on StateTest: each case builds its own directory, log capture and path.
class RefusedPathTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPathTest, IsAnErrorAndTouchesNothing) {
  TempDir dir;
  CapturedLog log;
  const std::string path = GetParam().make(dir);
  struct stat st;
  // lstat rather than stat, so a symbolic link counts as existing even when it dangles.
  const bool existed = lstat(path.c_str(), &st) == 0;
  auto opened = Store::Open(path, "b");
  ASSERT_FALSE(opened.ok());
  // For a path with no '/', rfind gives npos and substr keeps the whole text; no template that
  // such a case uses contains {dir}.
  const std::string directory = path.substr(0, path.rfind('/'));
  EXPECT_EQ(
      opened.error().message(),
      tavrind::testing::ReplaceAll(
          tavrind::testing::ReplaceAll(GetParam().error, "{dir}", directory), "{path}", path));
  // The refused open neither creates nor removes anything at the path.
  EXPECT_EQ(lstat(path.c_str(), &st) == 0, existed);
  // The link target or neighbouring file still holds "keep", so nothing was written through the
  // path.
  EXPECT_EQ(ReadFileOrEmpty(dir.Path("target")), "keep");
  // Refusal never moves a file aside and never logs; the error value is the only report.
  EXPECT_EQ(Names(dir.path(), "state.db.corrupt"), std::vector<std::string>{});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

std::string InSubdirectory(const TempDir& dir, mode_t mode, uid_t owner) {
  // Each case writes target as well, so the check for "keep" holds for every case.
  const std::string sub = dir.Path("sub");
  // mkdir's mode is filtered by the umask, so chmod, run after the owner change, sets the exact
  // mode, including the sticky bit.
  mkdir(sub.c_str(), 0700);
  chown(sub.c_str(), owner, 0);
  chmod(sub.c_str(), mode);
  WriteFile(dir.Path("target"), "keep");
  return sub + "/state.db";
}

// Shared by four cases: writable by all, writable by the group, sticky and writable by all, and
// owned by a non-zero uid all give the same message.
const char* const kDirectoryRefused =
    "state file {path}: its directory {dir} can be written by users other than root";

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedPathTest,
    ::testing::Values(RefusedCase{"SymbolicLink",
                                  [](const TempDir& d) {
                                    WriteFile(d.Path("target"), "keep");
                                    symlink(d.Path("target").c_str(), d.Path("state.db").c_str());
                                    return d.Path("state.db");
                                  },
                                  "state file {path}: a symbolic link"},
                      RefusedCase{"DanglingSymbolicLink",
                                  [](const TempDir& d) {
                                    WriteFile(d.Path("target"), "keep");
                                    // The link points at a name that does not exist; it is still
                                    // refused, and nothing is created at its target.
                                    symlink(d.Path("absent").c_str(), d.Path("state.db").c_str());
                                    return d.Path("state.db");
                                  },
                                  "state file {path}: a symbolic link"},
                      RefusedCase{"Directory",
                                  [](const TempDir& d) {
                                    WriteFile(d.Path("target"), "keep");
                                    mkdir(d.Path("state.db").c_str(), 0700);
                                    return d.Path("state.db");
                                  },
                                  "state file {path}: not a regular file"},
                      RefusedCase{"Fifo",
                                  [](const TempDir& d) {
                                    WriteFile(d.Path("target"), "keep");
                                    // A FIFO exists at the path but is not a regular file.
                                    mkfifo(d.Path("state.db").c_str(), 0600);
                                    return d.Path("state.db");
                                  },
                                  "state file {path}: not a regular file"},
                      RefusedCase{"RelativePath",
                                  [](const TempDir& d) {
                                    WriteFile(d.Path("target"), "keep");
                                    return std::string("state.db");
                                  },
                                  "state file {path}: not an absolute path"},
                      RefusedCase{"MissingDirectory",
                                  [](const TempDir& d) {
                                    WriteFile(d.Path("target"), "keep");
                                    // The message names the directory, so opening fails at the
                                    // directory before any file is touched.
                                    return d.Path("absent/state.db");
                                  },
                                  "open {dir}: no such file or directory"},
                      RefusedCase{"DirectoryWritableByAll",
                                  [](const TempDir& d) { return InSubdirectory(d, 0777, 0); },
                                  kDirectoryRefused},
                      RefusedCase{"DirectoryWritableByItsGroup",
                                  [](const TempDir& d) { return InSubdirectory(d, 0775, 0); },
                                  kDirectoryRefused},
                      RefusedCase{"StickyDirectoryWritableByAll",
                                  [](const TempDir& d) { return InSubdirectory(d, 01777, 0); },
                                  kDirectoryRefused},
                      RefusedCase{"DirectoryOfAnotherUser",
                                  [](const TempDir& d) { return InSubdirectory(d, 0755, 1234); },
                                  kDirectoryRefused}),
    [](const auto& info) { return info.param.name; });

TEST_F(StateTest, ADirectoryOnlyRootCanWriteServes) {
  const std::string sub = dir.Path("sub");
  // The new directory belongs to the test process's user and is not writable by group or others;
  // the test name expects that user to be root.
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  auto opened = Store::Open(sub + "/state.db", "b");
  EXPECT_TRUE(opened.ok()) << opened.error().message();
}

// Runs `child` in a forked process and gives what it wrote to the pipe it was handed.
// The child makes no SQLite call before its own Open, so no connection crosses the fork.
std::string InChild(const std::function<std::string()>& child) {
  int fds[2];
  // O_CLOEXEC keeps the pipe from leaking into any program either process might exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child closes its read end; it writes its result and leaves with _exit, so it never
    // returns into the test runner to go on running tests in a second process.
    close(fds[0]);
    const std::string out = child();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent must close its write end, or read would never see end of file after the child
  // exits.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes once the child has written and exited.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child; its exit status is not examined, and only the text matters.
  waitpid(pid, &status, 0);
  return out;
}

TEST_F(StateTest, ASecondProcessCannotOpenTheFileWhileTheFirstHoldsIt) {
  // The parent keeps this store open, holding the file's lock, during the first child open.
  std::unique_ptr<Store> store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Load().ok());
  store->PutBans(std::vector<StoredBan>{Ban("sshd", "192.0.2.1")});
  const auto open_in_child = [&] {
    return InChild([&] {
      auto other = Store::Open(path, "other");
      return other.ok() ? std::string("opened") : other.error().message();
    });
  };
  // The child gets the in-use error rather than blocking or taking over the file.
  EXPECT_EQ(open_in_child(), "state file " + path + " is in use by another tavrind");
  // The refused process changed nothing.
  EXPECT_EQ(Store::Read(path)->boot_id, "boot-1");
  store.reset();
  // Once the parent's store is destroyed, another process can open the file.
  EXPECT_EQ(open_in_child(), "opened");
}

TEST_F(StateTest, ReadSeesWhatTheWriterCommittedAndChangesNothing) {
  // Read on a missing file fails and does not create it.
  EXPECT_FALSE(Store::Read(path).ok());  // no file: an error, and none is created
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  std::unique_ptr<Store> store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Load().ok());
  std::vector<StoredBan> bans;
  for (int i = 0; i < 50; ++i) bans.push_back(Ban("sshd", "192.0.2." + std::to_string(i)));
  store->PutBans(bans);
  store->SaveStrikes("sshd", std::vector<StoredStrike>{Strike("sshd", "198.51.100.1", 3)});
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  auto read = Store::Read(path);
  ASSERT_TRUE(read.ok()) << read.error().message();
  // Read returns the 50 bans in the order they were put.
  EXPECT_EQ(read->bans, bans);
  EXPECT_EQ(read->strikes.size(), 1u);
  EXPECT_EQ(read->boot_id, "boot-1");
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  // Size and modification time are unchanged, so reading wrote nothing.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // The writer goes on while a reader has read.
  store->RemoveBans("sshd", std::vector<std::string>{"192.0.2.0"});
  // The writer still writes after an outside read, and a new Read sees the removal.
  EXPECT_EQ(Store::Read(path)->bans.size(), 49u);
}

TEST_F(StateTest, ReadRefusesAFileOfAnotherSchemaVersion) {
  // Only the schema version is set, with no tables; Read refuses it on the version alone.
  Exec(path, "PRAGMA user_version=99;");
  auto read = Store::Read(path);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "state file " + path + ": unknown schema version 99");
  // Unlike Open, Read moves nothing aside.
  EXPECT_EQ(Names(dir.path(), "state.db.corrupt"), std::vector<std::string>{});
}

TEST_F(StateTest, ThreadsWritingAtOnceLoseNothing) {
  std::unique_ptr<Store> store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Load().ok());
  constexpr int kThreads = 4;
  constexpr int kBans = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own jail, so the expected result per jail does not depend on how
    // the threads interleave.
    threads.emplace_back([&, t] {
      const std::string jail = "jail" + std::to_string(t);
      for (int i = 0; i < kBans; ++i) {
        store->PutBans(std::vector<StoredBan>{Ban(jail, std::to_string(i))});
        // Odd-numbered bans are removed right after being put, so each jail keeps 50 of its 100.
        if (i % 2 == 1) store->RemoveBans(jail, std::vector<std::string>{std::to_string(i)});
        if (i % 10 == 0) {
          // Strikes are saved at i = 0, 10, ..., 90, each replacing the jail's set, so one strike
          // per jail remains: 4 in all.
          store->SaveStrikes(jail, std::vector<StoredStrike>{Strike(jail, "s", i)});
        }
        (void)store->HoldingBack();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  store.reset();

  const Contents c = Reopen();
  // 4 threads times 100 bans halved gives 200.
  EXPECT_EQ(c.bans.size(), size_t{kThreads * kBans / 2});
  for (int t = 0; t < kThreads; ++t) {
    const std::string jail = "jail" + std::to_string(t);
    std::vector<StoredBan> of_jail;
    for (const StoredBan& b : c.bans) {
      if (b.jail == jail) of_jail.push_back(b);
    }
    std::vector<StoredBan> expected;
    // Bans 0, 2, ..., 98, in the order each thread put them.
    for (int i = 0; i < kBans; i += 2) expected.push_back(Ban(jail, std::to_string(i)));
    EXPECT_EQ(of_jail, expected);
  }
  EXPECT_EQ(c.strikes.size(), size_t{kThreads});
}

// A small file system of the test's own, filled to the last byte on demand.
class FullDiskTest : public StateTest {
 protected:
  void SetUp() override {
    mount_point = dir.Path("mnt");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    // The 512 KiB tmpfs needs privileges to mount; without them the test is skipped. Mode 0755
    // makes the mount point acceptable as the state file's directory.
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    }
    mounted = true;
    // Points the fixture's path into the small file system before any store is opened.
    path = mount_point + "/state.db";
  }
  void TearDown() override {
    // A lazy detach lets the unmount succeed even if something is still open, and it runs before
    // TempDir removes the directory.
    if (mounted) umount2(mount_point.c_str(), MNT_DETACH);
  }
  void Fill() {
    const std::string filler = mount_point + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Whole blocks until write fails because the file system is full.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial block too.
    while (write(fd, block.data(), 1) > 0) {
    }
    // The descriptor is closed here; Free later unlinks the file, which gives its space back.
    close(fd);
  }
  void Free() { ASSERT_EQ(unlink((mount_point + "/filler").c_str()), 0); }

  std::string mount_point;
  bool mounted = false;
};

TEST_F(FullDiskTest, WritesWaitInMemoryWithOneMessageAndLandWhenSpaceReturns) {
  std::unique_ptr<Store> store = OpenStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Load().ok());
  std::vector<StoredBan> expected = {Ban("sshd", "192.0.2.1"), Ban("sshd", "192.0.2.2")};
  store->PutBans(expected);
  // A zero retry interval makes each later call try the held writes again at once.
  store->SetRetryIntervalForTest(std::chrono::nanoseconds(0));

  Fill();
  StoredBan large = Ban("sshd", "192.0.2.3");
  large.log_line = std::string(64 * 1024, 'l');
  // A 64 KiB log line cannot fit on the full disk, so this write is held in memory.
  store->PutBans(std::span(&large, 1));
  EXPECT_TRUE(store->HoldingBack());
  // More writes while the disk stays full: held, in order, without another message.
  store->RemoveBans("sshd", std::vector<std::string>{"192.0.2.1"});
  store->SaveStrikes("sshd", std::vector<StoredStrike>{Strike("sshd", "a", 1)});
  StoredBan pending = Ban("sshd", "192.0.2.4");
  pending.pending = true;
  store->PutBans(std::span(&pending, 1));
  store->SaveStrikes("sshd", std::vector<StoredStrike>{Strike("sshd", "b", 2)});
  store->Flush();
  EXPECT_TRUE(store->HoldingBack());
  // One warning for the whole time the disk stays full, even though Flush and several writes
  // failed.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{WriteFailed(path, "database or disk is full")});

  Free();
  StoredBan done = pending;
  done.pending = false;
  // The first write after space returns lands the held writes in order, then this one.
  store->PutBans(std::span(&done, 1));
  EXPECT_FALSE(store->HoldingBack());
  store.reset();

  const Contents c = Reopen();
  EXPECT_EQ(c.bans, (std::vector<StoredBan>{expected[1], large, done}));
  // The later strike set replaced the earlier held one.
  EXPECT_EQ(c.strikes, std::vector<StoredStrike>{Strike("sshd", "b", 2)});
  EXPECT_EQ(log.Lines().size(), 1u);  // the success said nothing
}

TEST_F(FullDiskTest, ANewFileOnAFullDiskGetsItsSchemaWithTheFirstWriteThatFits) {
  // The disk is full before the file exists, so not even the schema can be written at open.
  Fill();
  std::unique_ptr<Store> store = OpenStore("boot-1");
  ASSERT_TRUE(store);
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), Contents{});
  // Open and Load still succeed with empty contents, but the store already holds back.
  EXPECT_TRUE(store->HoldingBack());
  store->SetRetryIntervalForTest(std::chrono::nanoseconds(0));
  store->PutBans(std::vector<StoredBan>{Ban("sshd", "192.0.2.1")});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{WriteFailed(path, "database or disk is full")});

  Free();
  // Flush writes the schema, the boot id and the held ban once space is free.
  store->Flush();
  EXPECT_FALSE(store->HoldingBack());
  store.reset();
  const Contents c = Reopen();
  EXPECT_EQ(c.bans, std::vector<StoredBan>{Ban("sshd", "192.0.2.1")});
  // The boot id of the open made on the full disk was kept and written later.
  EXPECT_EQ(c.boot_id, "boot-1");
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(ReadBootIdTest, TakesTheFileWithoutItsLineEnd) {
  TempDir dir;
  EXPECT_EQ(ReadBootId(dir.Write("id", "5d1c2f0e-0c6b-4bb0-9a43-1f6c54a3b9e2\n")),
            "5d1c2f0e-0c6b-4bb0-9a43-1f6c54a3b9e2");
  // Only the trailing newline is removed.
  EXPECT_EQ(ReadBootId(dir.Write("id2", "abc\n")), "abc");
  // A missing file gives an empty string, not an error.
  EXPECT_EQ(ReadBootId(dir.Path("absent")), "");
  // With no argument ReadBootId reads its default source, which on the test machine yields 36
  // characters, the length of the first case's value.
  EXPECT_EQ(ReadBootId().size(), 36u);
}

}  // namespace
}  // namespace tavrind::state
