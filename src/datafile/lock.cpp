#include "datafile/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/sys.h"

namespace vorn::datafile {
namespace {

// How often the lock is taken again when the folder's path has come to name
// another folder while this process waited.
constexpr int kLockAttempts = 10;

std::mutex failureLock;
std::optional<std::string> firstFailure;
bool failureNoted = false;

void noteFailure(const std::string& folder, int err) {
  std::lock_guard l(failureLock);
  if (failureNoted) return;
  failureNoted = true;
  firstFailure = Format(
      "%v; annotation files are written without the lock, each checked just before it is "
      "replaced",
      SysError("cannot lock the folder " + folder, err));
}

}  // namespace

std::optional<std::string> LockFailure() {
  std::lock_guard l(failureLock);
  return std::exchange(firstFailure, std::nullopt);
}

std::string FolderOf(std::string_view target) {
  const size_t slash = target.rfind('/');
  if (slash == target.npos) return ".";
  return std::string(target.substr(0, slash + 1));
}

FolderLock::FolderLock(std::string_view target) {
  const std::string folder = FolderOf(target);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int r;
    do {
      r = ::flock(fd, LOCK_EX);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      noteFailure(folder, errno);
      ::close(fd);
      return;
    }
    // The lock is on the folder that was opened; the path must still lead
    // there, or another writer may be locking a different folder under it.
    struct stat held, now;
    if (::fstat(fd, &held) == 0 && ::stat(folder.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

FolderLock::~FolderLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vorn::datafile
