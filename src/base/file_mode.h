// Who may change a directory's entries: the one rule for the directories of the files the
// daemon writes (its log, its state file, its control socket). Safe from any thread.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace tavrind::base {

// True when a user other than root and this process's own can create, rename or remove
// entries of the directory (owner, group or others with write permission). The sticky bit
// does not help: it still lets anyone plant a name before the daemon creates it.
inline bool WritableByOthers(const struct stat& dir) {
  const bool foreign_owner = dir.st_uid != 0 && dir.st_uid != ::geteuid();
  return (foreign_owner && (dir.st_mode & S_IWUSR) != 0) ||
         (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Fails, naming `what` (e.g. "state file /var/lib/tavrind/state.db"), when users other
// than root can change the entries of the directory `dir`, or it cannot be opened.
inline Status CheckOwnDirectory(const std::string& dir, std::string_view what) {
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return OsError("open", dir, errno);
  struct stat st;
  if (::fstat(dir_fd.get(), &st) != 0) return OsError("stat", dir, errno);
  if (WritableByOthers(st)) {
    return Error(
        fmt::format("{}: its directory {} can be written by users other than root", what, dir));
  }
  return Status::Ok();
}

}  // namespace tavrind::base
