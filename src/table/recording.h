// Reading what is known of each recording the walk listed: the start time
// its name gives, its audio header, and its annotation file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/header.h"
#include "datafile/data_file.h"
#include "table/args.h"
#include "table/clock.h"
#include "table/sink.h"

namespace vorn::table {

enum class Annotation { None, Read, Unreadable };

struct Recording {
  std::string path;  // as the walk listed it
  std::string rel;   // relative to the folder
  std::optional<ClockSeconds> start;
  NameStart::Why startWhy = NameStart::NoTime;
  Annotation annotation = Annotation::None;
  datafile::DataFile data;
  std::optional<audio::Header> header;  // when asked for and readable
};

// The recording's length in seconds by its header; 0 for a rate of 0.
double DurationOf(const audio::Header& h);

// Reads the recordings of one run as the options ask: the audio headers
// for the tables that show them, the annotation files always. A file that
// cannot be read is reported on the sink, and the run goes on.
class Reader {
 public:
  Reader(const Options& o, const Sink& sink) : o_(o), sink_(sink) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Recording Read(const std::string& path);

  // After the reads: a warning when the labels counted are not those of a
  // single filter, or none has the filter asked for.
  void WarnFilters() const;

 private:
  const Options& o_;
  const Sink& sink_;
  // The patterns the names are read with: --time-from's alone when given.
  const std::vector<TimePattern> timeFrom_ =
      o_.timeFrom ? std::vector<TimePattern>{*o_.timeFrom} : std::vector<TimePattern>{};
  const std::vector<TimePattern>& patterns_ = o_.timeFrom ? timeFrom_ : RecorderPatterns();
  std::map<std::string, int64_t> filters_;  // labels read, by filter ("" for none)
};

}  // namespace vorn::table
