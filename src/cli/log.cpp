/*
 * Writes a run's log lines and its progress line to one stream, with one lock keeping their writes
 * apart.
 */
#include "cli/log.h"

#include <string>

#include "base/format.h"
#include "walk/messages.h"

namespace vorn::cli {
namespace {

constexpr std::string_view kEraseLine = "\r\033[K";

}  // namespace

void RunLog::Line(std::string_view text) {
  std::string line(terminal_ ? kEraseLine : std::string_view());
  // Only the text is escaped; the erase sequence and the newline must reach the terminal raw.
  line += EscapeControls(text);
  line += '\n';
  std::lock_guard lock(lock_);
  err_.Write(line);
}

void RunLog::Warning(std::string_view text) { Line(walk::WarningLine(text)); }

void RunLog::Progress(std::string_view line) {
  if (!terminal_) return;
  std::lock_guard lock(lock_);
  err_.Write(line);
}

void RunLog::Erase() {
  if (!terminal_) return;
  std::lock_guard lock(lock_);
  err_.Write(kEraseLine);
}

}  // namespace vorn::cli
