#include "audio/source.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/sys.h"

namespace vorn::audio {

std::optional<Error> SpanSource::ReadAt(uint64_t pos, std::span<uint8_t> out) {
  if (pos > bytes_.size() || out.size() > bytes_.size() - pos) {
    return Error("read past the end of the bytes");
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos, out.size());
  return std::nullopt;
}

Result<FileSource> FileSource::Open(const std::string& path) {
  Result<OpenedFile> opened = OpenRegular(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->fd;
  uint64_t size = static_cast<uint64_t>(opened->size);
  if (size == 0) {
    // Some files state no size and still hold bytes (those of /proc, for
    // one), and some fail as soon as they are read: the bytes are counted
    // by reading them, and a failed read fails here as it would later.
    uint8_t buf[1 << 12];
    for (;;) {
      const std::expected<size_t, int> n = ReadFull(fd, buf, size);
      if (!n) {
        ::close(fd);
        return std::unexpected(SysError("read " + path, n.error()));
      }
      size += *n;
      if (*n < sizeof buf) break;
    }
  }
  return FileSource(fd, size, path);
}

FileSource::FileSource(FileSource&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

FileSource& FileSource::operator=(FileSource&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Error> FileSource::ReadAt(uint64_t pos, std::span<uint8_t> out) {
  const std::expected<size_t, int> n = ReadFull(fd_, out, pos);
  if (!n) return SysError("read " + path_, n.error());
  // A file that shrank since it was opened; a system-level failure like
  // any other failed read.
  if (*n < out.size()) {
    return Error::WithCode(Format("read %s: the file ended at %d bytes", path_, pos + *n), EIO);
  }
  return std::nullopt;
}

}  // namespace vorn::audio
