// The output and error streams of a run, written unbuffered, one whole
// write per call. Write errors are ignored: a closed pipe must not stop a
// batch run (SIGPIPE is ignored by the entry).
#pragma once

#include <string>
#include <string_view>

namespace vorn::cli {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// A file descriptor such as standard output or standard error.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void Write(std::string_view bytes) override;

 private:
  int fd_;
};

// Collects what is written, for tests.
class StringStream final : public Stream {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

}  // namespace vorn::cli
