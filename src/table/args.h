// The command line of vorn-table: what it asks for, and its usage text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/clock.h"

namespace vorn::table {

enum class Mode {
  Segments,  // one row per label of each segment
  Files,     // one row per audio file found
  Hourly,    // calls and recorded seconds per clock hour, recorder folder and night
};

enum class TableFormat { CSV, TSV, Selections };

struct Options {
  Mode mode = Mode::Segments;
  TableFormat format = TableFormat::CSV;
  std::optional<std::string> filter;  // keep only labels of this filter
  std::string outDir;                 // where selection tables go
  std::string folder;
  // How the names carry start times; the recorders' forms when unset.
  std::optional<TimePattern> timeFrom;
  std::string log;  // a saved error stream of vorn, for --files; empty for none
};

// The result of reading the command line: options, or the usage text with
// the exit status (0 for -h and --help, 2 for a wrong command line).
struct Args {
  std::optional<Options> options;
  int status = 0;
  std::string message;  // what was wrong, for the line before the usage
};

extern const std::string_view kUsage;

Args ParseArgs(const std::vector<std::string_view>& args);

}  // namespace vorn::table
