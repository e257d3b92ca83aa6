// Random access to the bytes of one audio file, whether they are held in
// memory or read from an open file on demand. The container parsers read
// their headers through it, so that looking at a file's header never needs
// the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace vorn::audio {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The number of bytes the source holds.
  virtual uint64_t Size() const = 0;
  // Fills out with the bytes at pos. The caller keeps pos + out.size()
  // within Size(); a source that meets fewer bytes than that (a file that
  // shrank) fails.
  virtual std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) = 0;
};

// Bytes already in memory; reads cannot fail.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> bytes_;
};

// A regular file opened for reading; its size is taken once, at Open.
class FileSource final : public ByteSource {
 public:
  // Refuses anything but a regular file before reading a byte, with the
  // texts of the whole-file reader: "open <path>: …", "read <path>: is a
  // directory", "read <path>: not a regular file".
  static Result<FileSource> Open(const std::string& path);

  FileSource(FileSource&& other) noexcept;
  FileSource& operator=(FileSource&& other) noexcept;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;

  uint64_t Size() const override { return size_; }
  // System errors read "read <path>: …".
  std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) override;
  const std::string& Path() const { return path_; }

 private:
  FileSource(int fd, uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
};

}  // namespace vorn::audio
