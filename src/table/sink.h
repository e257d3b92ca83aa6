// Where the output of a vorn-table run goes.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace vorn::table {

// out receives the table; err receives one whole line per call ("FAILED
// %s: %v", "warning: %s"), each ending in a line feed.
struct Sink {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // line and a line feed on err.
  void Line(std::string_view line) const;
  // The line that says a file could not be read or written, and why.
  void Failed(std::string_view path, const Error& why) const;
  // The line of a warning: text after "warning: ".
  void Warning(std::string_view text) const;
};

}  // namespace vorn::table
