#include "datafile/atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "base/format.h"
#include "base/sys.h"

namespace vorn::datafile {
namespace {

// Names of up to 255 bytes are what the common file systems hold; assumed
// when the folder does not say.
constexpr int64_t kDefaultNameMax = 255;

// The most digits randomDigits gives: those of 2^32 - 1.
constexpr size_t kMaxDigits = 10;

class Posix final : public FileSystem {
 public:
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(SysError("open " + path, errno));
    return fd;
  }

  std::optional<Error> WriteAll(int fd, std::string_view bytes, const std::string& path) override {
    if (const int err = vorn::WriteAll(fd, bytes)) return SysError("write " + path, err);
    return std::nullopt;
  }

  std::optional<Error> Sync(int fd, const std::string& path) override {
    if (::fsync(fd) != 0) return SysError("sync " + path, errno);
    return std::nullopt;
  }

  std::optional<Error> Close(int fd, const std::string& path) override {
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0) return SysError("close " + path, errno);
    return std::nullopt;
  }

  std::optional<Error> Chmod(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return SysError("chmod " + path, errno);
    return std::nullopt;
  }

  std::optional<Error> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return SysError(Format("rename %s %s", from, to), errno);
    }
    return std::nullopt;
  }

  std::optional<Error> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SysError("remove " + path, errno);
    return std::nullopt;
  }

  int64_t NameMax(const std::string& dir) override {
    const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? n : kDefaultNameMax;
  }

  std::optional<Error> SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open " + dir, errno);
    int err = 0;
    // EINVAL: the file system keeps no directory contents to flush.
    if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
    ::close(fd);
    if (err != 0) return SysError("sync " + dir, err);
    return std::nullopt;
  }
};

std::string randomDigits() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

// The directory part ("" when the target names none) and the base name.
std::pair<std::string, std::string> splitPath(std::string_view target) {
  const size_t slash = target.rfind('/');
  if (slash == target.npos) return {"", std::string(target)};
  return {std::string(target.substr(0, slash + 1)), std::string(target.substr(slash + 1))};
}

// The temporary file being written, kept where a signal handler can reach
// it without allocating or locking: a fixed buffer and a lock-free state.
// Only one write at a time is covered (the program writes annotation files
// from one task, the only one that handles the signals, so the handler
// interrupts the write rather than running beside it); a write that finds
// the slot busy goes uncovered.
enum PendingState : int { kFree, kFilling, kArmed, kTaken };
std::atomic<int> pendingState{kFree};
char pendingPath[PATH_MAX + 1];
static_assert(std::atomic<int>::is_always_lock_free);

// Claims the slot for one write and gives it back at the end.
class PendingTemporary {
 public:
  PendingTemporary() {
    int expected = kFree;
    claimed_ = pendingState.compare_exchange_strong(expected, kFilling);
  }
  ~PendingTemporary() {
    if (!claimed_) return;
    int expected = kArmed;
    if (pendingState.compare_exchange_strong(expected, kFree)) return;
    if (expected == kFilling) {
      pendingState.store(kFree);
      return;
    }
    // A signal handler has taken the path and is ending the process; the
    // buffer must not change under it.
    for (;;) ::pause();
  }
  PendingTemporary(const PendingTemporary&) = delete;
  PendingTemporary& operator=(const PendingTemporary&) = delete;

  // Called with each name before the file is created under it, so that no
  // moment passes with the file there and its name unknown to the handler.
  // (Should creation find the name taken, the file there has the form of a
  // temporary file of this target, which under the folder's lock is stale.)
  void Arm(const std::string& path) {
    if (!claimed_) return;
    // The handler passes over the buffer while it changes.
    pendingState.store(kFilling);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.size() > PATH_MAX) return;
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pendingState.store(kArmed);
  }

 private:
  bool claimed_ = false;
};

// True when name is "." + base + ".tmp" + one or more decimal digits.
bool isTempNameOf(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 5 || name[0] != '.') return false;
  if (name.substr(1, base.size()) != base || name.substr(1 + base.size(), 4) != ".tmp")
    return false;
  return name.substr(base.size() + 5).find_first_not_of("0123456789") == name.npos;
}

// The hidden "." + x + ".tmp" + digits files of each folder listed so far,
// by folder and x.
std::mutex staleLock;
std::map<std::string, std::map<std::string, std::vector<std::string>>> staleByFolder;

std::map<std::string, std::vector<std::string>> listTemporaries(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> found;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with('.')) continue;
    const size_t tmp = name.rfind(".tmp");
    if (tmp == name.npos || tmp < 2 || tmp + 4 == name.size()) continue;
    const std::string_view base = name.substr(1, tmp - 1);
    if (isTempNameOf(name, base)) found[std::string(base)].emplace_back(name);
  }
  ::closedir(d);
  return found;
}

}  // namespace

void RemovePendingTemporary() {
  int expected = kArmed;
  if (pendingState.compare_exchange_strong(expected, kTaken)) ::unlink(pendingPath);
}

namespace {

// The keys the listing files target's temporaries under: its base name, and
// the shortened start of it that tempName uses when the whole name does not
// fit (as long as a draw of the most digits needs).
std::vector<std::string> staleKeys(const std::string& folder, const std::string& base) {
  std::vector<std::string> keys{base};
  const std::string longest = tempName(base, std::string(kMaxDigits, '0'), PosixFileSystem().NameMax(folder));
  // "." + key + ".tmp" + the digits.
  const std::string shortKey = longest.substr(1, longest.size() - 5 - kMaxDigits);
  if (shortKey != base) keys.push_back(shortKey);
  return keys;
}

// The listing of folder, made on first use; staleLock is held.
std::map<std::string, std::vector<std::string>>& listingOf(const std::string& folder) {
  auto at = staleByFolder.find(folder);
  if (at == staleByFolder.end()) at = staleByFolder.emplace(folder, listTemporaries(folder)).first;
  return at->second;
}

}  // namespace

void RemoveStaleTemporaries(std::string_view target) {
  const auto [dir, base] = splitPath(target);
  const std::string folder = dir.empty() ? std::string(".") : dir;
  std::lock_guard lock(staleLock);
  auto& listing = listingOf(folder);
  for (const std::string& key : staleKeys(folder, base)) {
    auto names = listing.find(key);
    if (names == listing.end()) continue;
    for (const std::string& name : names->second) ::unlink((dir + name).c_str());
    listing.erase(names);
  }
}

bool HasStaleTemporaries(std::string_view target) {
  const auto [dir, base] = splitPath(target);
  const std::string folder = dir.empty() ? std::string(".") : dir;
  std::lock_guard lock(staleLock);
  auto& listing = listingOf(folder);
  for (const std::string& key : staleKeys(folder, base)) {
    if (listing.contains(key)) return true;
  }
  return false;
}

std::string tempName(std::string_view base, std::string_view digits, int64_t nameMax) {
  const std::string usual = "." + std::string(base) + ".tmp" + std::string(digits);
  if (std::ssize(usual) <= nameMax) return usual;
  // Room for the dot, ".tmp" and as many digits as a draw can have, so the
  // shortened start does not depend on the draw.
  const int64_t room = nameMax - 5 - static_cast<int64_t>(kMaxDigits);
  size_t keep = room > 0 ? std::min(base.size(), static_cast<size_t>(room)) : 0;
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (keep > 0 && keep < base.size() &&
         (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + std::string(base.substr(0, keep)) + ".tmp" + std::string(digits);
}

FileSystem& PosixFileSystem() {
  static Posix fs;
  return fs;
}

std::optional<Error> writeFileAtomic(std::string_view target, std::string_view bytes,
                                     const BeforeRename& check) {
  return writeFileAtomic(PosixFileSystem(), target, bytes, check);
}

std::optional<Error> writeFileAtomic(FileSystem& fs, std::string_view target,
                                     std::string_view bytes, const BeforeRename& check) {
  // A target without a directory part lives in ".", where a bare name
  // already points; keeping it bare keeps the names in messages short.
  const auto [dir, base] = splitPath(target);
  const std::string folder = dir.empty() ? std::string(".") : dir;
  const int64_t nameMax = fs.NameMax(folder);
  std::string tmp;
  PendingTemporary pending;
  Result<int> fd = std::unexpected(Error("no attempt"));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = dir + tempName(base, randomDigits(), nameMax);
    // An interrupt from here on removes the file (RemovePendingTemporary).
    pending.Arm(tmp);
    fd = fs.CreateExclusive(tmp, 0600);
    if (fd || fd.error().SysCode() != EEXIST) break;
  }
  if (!fd) return fd.error();

  // From here on the temporary file is removed on every failure. After a
  // successful rename its name is gone, and removing it then could only hit
  // a file someone else has since created under that name.
  auto fail = [&](Error err) -> std::optional<Error> {
    fs.Remove(tmp);
    return err;
  };
  if (auto err = fs.WriteAll(*fd, bytes, tmp)) {
    fs.Close(*fd, tmp);
    return fail(*err);
  }
  if (auto err = fs.Sync(*fd, tmp)) {
    fs.Close(*fd, tmp);
    return fail(*err);
  }
  if (auto err = fs.Close(*fd, tmp)) return fail(*err);
  if (auto err = fs.Chmod(tmp, 0644)) return fail(*err);
  if (check) {
    if (auto err = check()) return fail(*err);
  }
  if (auto err = fs.Rename(tmp, std::string(target))) return fail(*err);
  // Without this the rename may be lost in a power cut and the old file
  // come back. The new file has its name by now and stays.
  return fs.SyncDir(folder);
}

}  // namespace vorn::datafile
