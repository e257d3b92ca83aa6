#include "datafile/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/format.h"
#include "base/sys.h"

namespace vorn::datafile {
namespace {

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

}  // namespace

FileSystem& PosixFileSystem() {
  static Posix fs;
  return fs;
}

std::optional<Error> writeFileAtomic(std::string_view target, std::string_view bytes) {
  return writeFileAtomic(PosixFileSystem(), target, bytes);
}

std::optional<Error> writeFileAtomic(FileSystem& fs, std::string_view target,
                                     std::string_view bytes) {
  // A target without a directory part lives in ".", where a bare name
  // already points; keeping it bare keeps the names in messages short.
  const auto [dir, base] = splitPath(target);
  std::string tmp;
  Result<int> fd = std::unexpected(Error("no attempt"));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = dir + "." + base + ".tmp" + randomDigits();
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
  if (auto err = fs.Rename(tmp, std::string(target))) return fail(*err);
  return std::nullopt;
}

}  // namespace vorn::datafile
