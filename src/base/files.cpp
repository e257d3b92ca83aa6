#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/sys.h"

namespace vorn {

Result<OpenedFile> OpenRegular(const std::string& path) {
  // Opening without blocking, so that a pipe put in a file's place cannot
  // stall the open itself; regular files read the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(SysError("open " + path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(SysError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return std::unexpected(SysError("read " + path, EISDIR));
    return std::unexpected(Errorf("read %s: not a regular file", path));
  }
  return OpenedFile{fd, std::max<int64_t>(st.st_size, 0)};
}

std::expected<size_t, int> ReadFull(int fd, std::span<uint8_t> out, std::optional<uint64_t> pos) {
  size_t done = 0;
  while (done < out.size()) {
    uint8_t* const dst = out.data() + done;
    const size_t want = out.size() - done;
    const ssize_t n =
        pos ? ::pread(fd, dst, want, static_cast<off_t>(*pos + done)) : ::read(fd, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<Buffer<uint8_t>> ReadFile(const std::string& path) {
  Result<OpenedFile> opened = OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  Buffer<uint8_t> data(static_cast<size_t>(opened->size));
  // Read to the end rather than trusting the size, which may have changed.
  // Once the buffer is full, a small read tells the end of the file apart
  // from a file that grew, so a file of the expected size is never copied.
  size_t used = 0;
  uint8_t probe[1 << 12];
  for (;;) {
    const bool full = used == data.size();
    const std::span<uint8_t> room = full ? std::span(probe) : std::span(data).subspan(used);
    const std::expected<size_t, int> n = ReadFull(fd, room);
    if (!n) {
      ::close(fd);
      return std::unexpected(SysError("read " + path, n.error()));
    }
    if (full && *n > 0) {
      data.resize(std::max<size_t>(2 * data.size(), used + sizeof probe));
      std::copy(probe, probe + *n, data.data() + used);
    }
    used += *n;
    if (*n < room.size()) break;
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace vorn
