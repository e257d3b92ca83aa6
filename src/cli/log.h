// The lines a run writes on its error stream while it goes: failures,
// salvages and warnings, and the progress line they replace.
#pragma once

#include <mutex>
#include <string_view>

#include "cli/stream.h"

namespace vorn::cli {

// Every line replaces the progress line and goes out in one write under the
// lock, so that lines of different tasks never mix; control characters in
// it (of paths, say) are shown escaped. Safe to call from any task.
class RunLog {
 public:
  explicit RunLog(Stream& err) : err_(err) {}
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // A line of its own: "\r\033[K", the text escaped, "\n".
  void Line(std::string_view text);
  // Line("warning: " + text).
  void Warning(std::string_view text);
  // The progress line as it is, overwriting the one before (it holds no
  // path).
  void Progress(std::string_view line);
  // Erases the progress line, once the run is over.
  void Erase();

 private:
  Stream& err_;
  std::mutex lock_;
};

}  // namespace vorn::cli
