// Who may change a directory's entries: the one rule for the directories of the files the
// daemon writes (its log, its state file). Safe from any thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace tavrind::base {

// True when a user other than root and this process's own can create, rename or remove
// entries of the directory (owner, group or others with write permission). The sticky bit
// does not help: it still lets anyone plant a name before the daemon creates it.
inline bool WritableByOthers(const struct stat& dir) {
  const bool foreign_owner = dir.st_uid != 0 && dir.st_uid != ::geteuid();
  return (foreign_owner && (dir.st_mode & S_IWUSR) != 0) ||
         (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace tavrind::base
