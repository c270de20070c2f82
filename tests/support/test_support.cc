/*
 * Test helpers built around temporary directories, files and child processes. TempDir owns a fresh
 * directory that it deletes with its contents, and CapturedLog, RunProgram and RedisServer keep
 * their files in one. WaitFor is the shared polling loop: DaemonProcess::WaitForLog and
 * RedisServer::Start wait through it instead of sleeping for a fixed time. DaemonProcess forks the
 * test daemon with its configuration, cache and log paths passed in environment variables, while
 * RunProgram and RedisServer start programs with posix_spawn. Parsers turn nftables JSON set
 * listings, example case files and log text into values that tests compare.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "logger/logger.h"

namespace tavrind::testing {

// Walks the top-level "nftables" array and yields one (text, timeout) pair per set element. Items
// without set.elem are skipped, and an element without a timeout gets 0. Invalid JSON makes
// nlohmann::json::parse throw.
std::vector<std::pair<std::string, int64_t>> NftSetElements(const std::string& json_text) {
  std::vector<std::pair<std::string, int64_t>> out;
  const nlohmann::json j = nlohmann::json::parse(json_text);
  for (const auto& item : j["nftables"]) {
    if (!item.contains("set") || !item["set"].contains("elem")) continue;
    for (const auto& e : item["set"]["elem"]) {
      // An element with a timeout comes wrapped: {"elem": {"val": ..., "timeout": ...}}.
      const bool wrapped = e.is_object() && e.contains("elem");
      const nlohmann::json& val = wrapped ? e["elem"]["val"] : e;
      // value() falls back to 0 when a wrapped element carries no timeout key.
      const int64_t timeout = wrapped ? e["elem"].value("timeout", int64_t{0}) : 0;
      std::string text;
      if (val.is_string()) {
        text = val.get<std::string>();
      } else if (val.contains("prefix")) {
        text = val["prefix"]["addr"].get<std::string>() + "/" +
               std::to_string(val["prefix"]["len"].get<int>());
      } else {
        // Any other form, such as a range, is kept as its compact JSON text, so tests compare it
        // as a string.
        text = val.dump();
      }
      out.emplace_back(std::move(text), timeout);
    }
  }
  return out;
}

// Uses TMPDIR when it is set and non-empty, else /tmp. mkdtemp replaces the XXXXXX with a unique
// suffix and creates the directory with mode 0700, and a failure throws instead of leaving an
// empty path.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavrind-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights on the top directory again in case a test removed them, so
  // remove_all can enter it. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& name) const { return path_ + "/" + name; }

// Missing parent directories are created, so `name` may hold subdirectories such as
// "jail.d/x.conf". Returns the full path.
std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = Path(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  WriteFile(p, content);
  return p;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void AppendFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

// Polls every 5 ms until the deadline, then checks once more, so a condition that became true
// during the last sleep still counts and a zero timeout still tests it once.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

std::vector<ExampleCase> ReadExampleCases(const std::string& name) {
  const std::string file = name + ".cases";
  const std::string path = std::string(TAVRIND_SOURCE_DIR) + "/examples/jails/testdata/" + file;
  std::vector<ExampleCase> cases;
  std::ifstream in(path);
  if (!in) ADD_FAILURE() << "cannot open " << path;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty() || text[0] == '#') continue;
    const size_t tab1 = text.find('\t');
    // The second tab is searched only after a first was found; npos from either search marks the
    // line as malformed.
    const size_t tab2 = tab1 == std::string::npos ? tab1 : text.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) {
      ADD_FAILURE() << path << ":" << number << ": not jail<TAB>ip<TAB>line";
      continue;
    }
    std::string line = text.substr(tab2 + 1);
    // The two characters backslash and r at the end become one real carriage return, so a case can
    // spell out a trailing CR.
    if (line.ends_with("\\r")) line.replace(line.size() - 2, 2, "\r");
    cases.push_back(
        {name, file, number, text.substr(0, tab1), text.substr(tab1 + 1, tab2 - tab1 - 1), line});
  }
  return cases;
}

// getline drops each line feed, and a final line feed adds no empty entry.
std::vector<std::string> StripHeaders(const std::string& log_text) {
  std::vector<std::string> lines;
  std::istringstream in(log_text);
  std::string line;
  while (std::getline(in, line)) lines.emplace_back(logger::StripHeader(line));
  return lines;
}

// Finds the line that starts with "field:" (the colon keeps "VmRSS" from matching a longer name)
// and parses its number: "VmRSS:    1234 kB" gives 1234, since strtol skips the spaces and stops
// at " kB". Returns -1 when the field is absent or the process is gone, because its status then
// reads as empty.
long ProcStatusKib(int pid, const std::string& field) {
  std::istringstream in(ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// The log file is opened in append mode and handed to the logger; a failed open throws. Lines()
// reads it back with headers stripped.
CapturedLog::CapturedLog() : path_(dir_.Path("daemon.log")) {
  fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error("cannot open " + path_);
  logger::SetupForTest(fd_);
}

CapturedLog::~CapturedLog() {
  // The logger keeps the descriptor; point it at a sink that stays valid.
  logger::SetupForTest(-1);
  close(fd_);
}

// Splits on line feeds without a trailing empty entry: "a\n\nb\n" gives "a", "", "b", and empty
// text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> CapturedLog::Lines() const { return StripHeaders(ReadFileOrEmpty(path_)); }

}  // namespace tavrind::testing

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

namespace tavrind::testing {

// The executable path is prepended as argv[0], and argv points into `args`, which the child
// inherits as its copy of memory. In the child, stdout and stderr go to truncated files in `dir`,
// three environment variables carry the log, configuration and cache paths, and exit code 127
// means execv failed. A failed fork leaves pid_ at -1, which the destructor skips.
DaemonProcess::DaemonProcess(const std::string& dir, std::vector<std::string> args,
                             const std::string& cache_db)
    : dir_(dir) {
  args.insert(args.begin(), TAVRIND_TESTD_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = dir + "/stdout", err = dir + "/stderr";
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    setenv("TAVRIND_LOG_PATH", LogPath().c_str(), 1);
    setenv("TAVRIND_CONFIG_PATH", (dir + "/tavrind.yaml").c_str(), 1);
    setenv("TAVRIND_CACHE_DB_PATH", cache_db.c_str(), 1);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and execv; emptying it lets the daemon receive the signals
    // that Signal() sends even when the test had them blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

// A child still running is killed and reaped; one that Wait already reaped is left alone, since
// its pid may belong to another process by then.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void DaemonProcess::Signal(int sig) const { kill(pid_, sig); }

// Polls with WNOHANG every 5 ms and returns the raw wait status, to be read with WIFEXITED and
// similar macros, or -1 on timeout. On a timeout the child keeps running until the destructor
// kills it.
int DaemonProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string DaemonProcess::Log() const { return ReadFileOrEmpty(LogPath()); }
std::string DaemonProcess::Stdout() const { return ReadFileOrEmpty(dir_ + "/stdout"); }
std::string DaemonProcess::Stderr() const { return ReadFileOrEmpty(dir_ + "/stderr"); }

// The whole log is read again on each poll, and the text may appear anywhere in it.
bool DaemonProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
}

}  // namespace tavrind::testing

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>

extern char** environ;

namespace tavrind::testing {

// posix_spawn does no PATH search, so args[0] must be a path. Stdout and stderr go to files in a
// TempDir that is removed on return, after both are read. The status is -1 when the child was
// ended by a signal.
ProgramOutcome RunProgram(std::vector<std::string> args) {
  TempDir io;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, io.Path("out").c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, io.Path("err").c_str(), O_WRONLY | O_CREAT, 0644);
  pid_t pid;
  ProgramOutcome o;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  o.out = ReadFileOrEmpty(io.Path("out"));
  o.err = ReadFileOrEmpty(io.Path("err"));
  return o;
}

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(TAVRIND_SOURCE_DIR) + "/" + relative);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: ReplaceAll("aaa", "a", "aa") gives "aaaaaa".
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// PATH entries come first, then the fixed fallback directories; empty entries are skipped and the
// first executable match wins. Returns an empty string when nothing matches.
std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/bin:/usr/sbin:/usr/local/bin";
  std::stringstream s(dirs);
  std::string dir;
  while (std::getline(s, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

// Readiness probe: true once a connection to the Unix socket succeeds.
bool Answers(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Wraps in single quotes and turns each quote into '\'' (close, escaped quote, reopen), so "it's"
// becomes 'it'\''s' and reaches the program as one argument.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

RedisServer::RedisServer() : socket_(dir_.Path("redis.sock")) { Start(); }

RedisServer::~RedisServer() { Stop(); }

// "--port 0" turns TCP off, so the server is reached only through the socket in its own directory.
// Saving and the append-only file are disabled, and "--daemonize no" keeps pid_ the server itself,
// which Stop can signal and wait for. Failures add non-fatal gtest failures, and a server that
// never answers has the contents of its log put into the message.
void RedisServer::Start() {
  const std::string program = FindProgram("redis-server");
  if (program.empty()) {
    ADD_FAILURE() << "redis-server not found: run scripts/install-deps";
    return;
  }
  std::vector<std::string> args = {program,
                                   "--port",
                                   "0",
                                   "--unixsocket",
                                   socket_,
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--daemonize",
                                   "no",
                                   "--dir",
                                   dir_.path(),
                                   "--logfile",
                                   dir_.Path("redis.log")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  if (!WaitFor([&] { return Answers(socket_); })) {
    ADD_FAILURE() << "redis-server does not answer on " << socket_ << ": "
                  << ReadFileOrEmpty(dir_.Path("redis.log"));
  }
}

// pid_ is reset to -1, so a second call, including the one from the destructor, does nothing.
void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ::unlink(socket_.c_str());
}

// Runs redis-cli through the shell with every word quoted and returns only its standard output; an
// empty string when popen fails.
std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::string command = ShellQuote(FindProgram("redis-cli")) + " -s " + ShellQuote(socket_);
  for (const std::string& a : args) command += " " + ShellQuote(a);
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

}  // namespace tavrind::testing
