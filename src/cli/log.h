// The lines a run writes on its error stream while it goes: failures,
// salvages and warnings, and the progress line they replace.
#pragma once

#include <mutex>
#include <string_view>

#include "cli/stream.h"

namespace vorn::cli {

// Every line goes out in one write under the lock, so that lines of
// different tasks never mix; control characters in it (of paths, say) are
// shown escaped. On a terminal each line replaces the progress line; in a
// file or a pipe there is no progress line and the lines are plain, so that
// a saved log reads line by line. Safe to call from any task.
class RunLog {
 public:
  explicit RunLog(Stream& err) : err_(err), terminal_(err.Terminal()) {}
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // A line of its own: the text escaped and "\n", after "\r\033[K" on a
  // terminal.
  void Line(std::string_view text);
  // Line("warning: " + text).
  void Warning(std::string_view text);
  // On a terminal, the progress line as it is, overwriting the one before
  // (it holds no path); nothing elsewhere.
  void Progress(std::string_view line);
  // On a terminal, erases the progress line once the run is over.
  void Erase();
  // Whether the lines go to a terminal.
  bool Terminal() const { return terminal_; }

 private:
  Stream& err_;
  const bool terminal_;
  std::mutex lock_;
};

}  // namespace vorn::cli
