/*
 * Picks the labels that count, names the key of each, and writes the counts as table cells.
 */
#include "table/counts.h"

#include <set>

#include "base/format.h"

namespace vorn::table {

bool Kept(const Options& o, const datafile::Label& l) { return !o.filter || l.Filter == *o.filter; }

std::string LabelKey(const datafile::Label& l) {
  return l.CallType.empty() ? l.Species : l.Species + "/" + l.CallType;
}

std::vector<std::string> KeysOf(const std::vector<Recording>& recs, const Options& o) {
  // The set drops repeated keys and sorts them, which fixes the order of the table's columns.
  std::set<std::string> keys;
  for (const Recording& r : recs) {
    for (const auto& s : r.data.Segments) {
      for (const auto& l : s.Labels) {
        if (Kept(o, l)) keys.insert(LabelKey(l));
      }
    }
  }
  return {keys.begin(), keys.end()};
}

void Counts::AppendTo(std::vector<std::string>& row, const std::vector<std::string>& keys) const {
  row.push_back(Format("%d", total));
  for (const auto& k : keys) {
    auto it = byKey.find(k);
    // A key that was not met still gets a cell, so the row stays in line with the header.
    row.push_back(Format("%d", it == byKey.end() ? int64_t{0} : it->second));
  }
}

}  // namespace vorn::table
