// Turning the folder given on the command line into the list of audio files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn::walk {

using WarnFunc = std::function<void(std::string_view)>;

// One entry of a directory: its name and its file-type bits (S_IFMT part of st_mode).
struct DirEntry {
  std::string name;
  mode_t type;
};

// The file-system queries the walk makes, so tests can make a directory
// unlistable even when they run as root.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The entries of a directory, in ascending byte order of their names.
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) const = 0;
  // The file-type bits of path itself (links not followed).
  virtual Result<mode_t> Lstat(const std::string& path) const = 0;
  // The file-type bits of what path points to (links followed).
  virtual Result<mode_t> Stat(const std::string& path) const = 0;
};

// The real file system.
const FileSystem& SystemFS();

// Every regular file (or link to one) below root whose name ends in .wav or
// .flac in any letter case, depth first in byte order of names, hidden
// entries and links to directories passed over (root itself may be a link
// to a directory: it is walked under its own path). An unlistable subdirectory
// becomes one warning; only a problem with root itself is an error.
Result<std::vector<std::string>> Walk(const std::string& root, const WarnFunc& warn,
                                      const FileSystem& fs = SystemFS());

}  // namespace vorn::walk
