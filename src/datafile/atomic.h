// Replacing a file so that its path always holds either the old bytes or
// all the new ones: write a temporary file beside it, flush it to stable
// storage, then rename it over the target.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn::datafile {

// The file-system steps of the atomic write, so that tests can make each
// one fail. Errors carry the system's text and number (SysError).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Creates path for writing, failing when anything exists there (EEXIST).
  virtual Result<int> CreateExclusive(const std::string& path, mode_t mode) = 0;
  // Writes all of bytes, or fails.
  virtual std::optional<Error> WriteAll(int fd, std::string_view bytes,
                                        const std::string& path) = 0;
  virtual std::optional<Error> Sync(int fd, const std::string& path) = 0;
  virtual std::optional<Error> Close(int fd, const std::string& path) = 0;
  virtual std::optional<Error> Chmod(const std::string& path, mode_t mode) = 0;
  virtual std::optional<Error> Rename(const std::string& from, const std::string& to) = 0;
  virtual std::optional<Error> Remove(const std::string& path) = 0;
  // Flushes the folder dir itself (its entries) to stable storage.
  virtual std::optional<Error> SyncDir(const std::string& dir) = 0;
  // The longest file name the folder dir can hold, in bytes.
  virtual int64_t NameMax(const std::string& dir) = 0;
};

// The operating system's file system, through POSIX calls.
FileSystem& PosixFileSystem();

// How many clashing temporary names creation tolerates before it gives up.
inline constexpr int kTempAttempts = 100;

// The temporary name for the base name of a target in a folder whose names
// hold at most nameMax bytes: "." + base + ".tmp" + digits, or, when that
// would be too long, "." + the longest start of base that leaves room (cut
// between characters) + ".tmp" + digits. Still hidden, still beside the target.
std::string tempName(std::string_view base, std::string_view digits, int64_t nameMax);

// Called by writeFileAtomic once the temporary file is complete, just
// before the rename: an error it returns ends the write there, the
// temporary file removed and the target untouched.
using BeforeRename = std::function<std::optional<Error>()>;

// Writes bytes to target atomically with the bits 0644, through a temporary
// file named by tempName with random digits in target's directory, and
// then flushes that directory so the rename survives a power loss. On every
// failure before the rename the target is untouched and the temporary file
// is removed; when only the flush of the directory fails the new file stays
// and that error is returned. Errors are the file system's own.
std::optional<Error> writeFileAtomic(std::string_view target, std::string_view bytes,
                                     const BeforeRename& check = {});
std::optional<Error> writeFileAtomic(FileSystem& fs, std::string_view target,
                                     std::string_view bytes, const BeforeRename& check = {});

// Removes the temporary file that writeFileAtomic is writing at this
// moment, if any. Async-signal-safe, for a handler of SIGINT or SIGTERM that
// ends the process right after: once it has run, no atomic write in this
// process finishes.
void RemovePendingTemporary();

// Removes the temporary files that writers which did not finish left for
// target: the files beside it named as tempName names them, "." + its base
// name + ".tmp" + decimal digits, or the shortened form for a base name too
// long for that. Call it only while holding the lock of target's folder
// (FolderLock), under which every live writer's temporary file is gone
// before the lock is released. The folder is listed once per process; the
// files found for other targets wait until their target is tidied.
void RemoveStaleTemporaries(std::string_view target);

// Whether the listing of target's folder (made now if this process has not
// made it yet) holds temporary files of target that RemoveStaleTemporaries
// has not removed. Needs no lock: it only tells whether taking one is worth it.
bool HasStaleTemporaries(std::string_view target);

}  // namespace vorn::datafile
