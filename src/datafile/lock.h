// An advisory lock that writers of annotation files take turns under.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::datafile {

// An exclusive flock on the folder that holds a target, held from the
// moment it is taken until it is destroyed. The folder is the stable thing
// to lock: the target itself is replaced by every rename. Writers in other
// processes that take the same lock wait for it, so that each one reads the
// file the one before it left. Taking it is best effort: when the folder
// cannot be opened or locked there is no lock, and the write goes ahead as
// the folder). A folder that opens but cannot be locked (ENOLCK on a
// network file system mounted without locks, EOPNOTSUPP) is noted for
// LockFailure, since other writers are then not kept out.
class FolderLock {
 public:
  explicit FolderLock(std::string_view target);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder of target as a path: its directory part, or "." for a bare name.
std::string FolderOf(std::string_view target);

// The first folder of this process that could be opened and not locked, as
// the warning to give: the folder, the system's reason, and what follows.
// Given once: later calls return nothing.
std::optional<std::string> LockFailure();

}  // namespace vorn::datafile
