/*
 * Builds the segments table in two steps, the header once and then the rows of one recording at a
 * time, so the caller need not hold all recordings.
 */
#include "table/segments.h"

#include "base/format.h"
#include "table/counts.h"

namespace vorn::table {

Table SegmentsTable() {
  Table t;
  t.header = {"recording", "start_s", "end_s",    "species",        "calltype",
              "certainty", "filter",  "reviewer", "recording_start"};
  return t;
}

void AddSegmentRows(const Options& o, const Recording& r, Table& t) {
  const std::string start = r.start ? FormatTime(*r.start) : "";
  for (const datafile::Segment& s : r.data.Segments) {
    for (const datafile::Label& l : s.Labels) {
      if (!Kept(o, l)) continue;
      // The fields must keep the order of the header in SegmentsTable; nothing checks it.
      t.rows.push_back({r.rel, Seconds(s.StartTime), Seconds(s.EndTime), l.Species, l.CallType,
                        Format("%d", l.Certainty), l.Filter, r.data.Meta.Reviewer, start});
    }
  }
}

}  // namespace vorn::table
