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
  // Whether the stream is a terminal, where a line can be rewritten in
  // place; a file or a pipe is not.
  virtual bool Terminal() const { return false; }
};

// A file descriptor such as standard output or standard error.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd);
  void Write(std::string_view bytes) override;
  bool Terminal() const override { return terminal_; }

 private:
  int fd_;
  bool terminal_;  // asked once, when the stream is made
};

// Collects what is written, for tests.
class StringStream final : public Stream {
 public:
  void Write(std::string_view bytes) override { text += bytes; }
  bool Terminal() const override { return terminal; }
  std::string text;
  bool terminal = false;  // what Terminal answers
};

}  // namespace vorn::cli
