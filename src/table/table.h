// vorn-table: tables of the annotation files beside a folder's recordings.
// It only reads (audio headers and annotation files) and never writes into
// the folder; selection tables go to a separate output folder.
#pragma once

#include <functional>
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

// Where a run's output goes. out receives the table; err receives one whole
// line per call ("FAILED %s: %v", "warning: %s"), each ending in a line feed.
struct Sink {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// One run over options.folder. Returns the exit status: 0 when the table was
// made (also when single files could not be read: each is reported on err),
// 1 when the folder or the output folder cannot be used.
int Run(const Options& options, const Sink& sink);

// A table's rows, each with as many fields as the header.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

// CSV: fields holding a comma, a double quote, a carriage return or a line
// feed are enclosed in double quotes, with each double quote doubled; every
// record ends in a line feed.
std::string RenderCSV(const Table& t);

// Tab-separated: backslash, tab, carriage return and line feed inside a
// field are written \\, \t, \r and \n; every record ends in a line feed.
std::string RenderTSV(const Table& t);

// Seconds in the shortest form that reads back to the same number (12.5, 0,
// 0.000001), as the annotation files write them.
std::string Seconds(double v);

}  // namespace vorn::table
