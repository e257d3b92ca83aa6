// The labels a table counts: which are kept, the key each counts under,
// and call counts by key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "datafile/data_file.h"
#include "table/args.h"
#include "table/recording.h"

namespace vorn::table {

// Whether a label goes into the tables: every label, or with --filter
// those of that filter alone.
bool Kept(const Options& o, const datafile::Label& l);

// The summary's key of a label: its species, or species "/" call type.
std::string LabelKey(const datafile::Label& l);

// The label keys of every kept label of the recordings, in byte order.
std::vector<std::string> KeysOf(const std::vector<Recording>& recs, const Options& o);

// Call counts by key, with their total.
struct Counts {
  int64_t total = 0;
  std::map<std::string, int64_t> byKey;

  void Add(const std::string& key) {
    ++total;
    ++byKey[key];
  }
  // The total, then the count of each key in order (0 for those not met).
  void AppendTo(std::vector<std::string>& row, const std::vector<std::string>& keys) const;
};

}  // namespace vorn::table
