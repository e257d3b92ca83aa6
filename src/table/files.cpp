#include "table/files.h"

#include <set>
#include <utility>

#include "base/format.h"
#include "table/counts.h"

namespace vorn::table {
namespace {

std::string headerState(const std::optional<audio::Header>& h) {
  if (!h) return "unreadable";
  if (h->truncated) return "truncated";
  if (h->sizeUnknown) return "size-unknown";
  return "ok";
}

}  // namespace

Table FilesTable(const Options& o, const std::vector<Recording>& recs, SavedLog* log,
                 const std::vector<std::string>& walkWarnings) {
  const auto keys = KeysOf(recs, o);
  Table t;
  t.header = {"recording", "recording_start", "format",     "duration_s", "rate_hz",
              "channels",  "header",          "annotation", "reviewer",   "filters",
              "status",    "message",         "calls"};
  t.header.insert(t.header.end(), keys.begin(), keys.end());
  for (const Recording& r : recs) {
    std::vector<std::string> row{r.rel, r.start ? FormatTime(*r.start) : ""};
    if (r.header) {
      const audio::Header& h = *r.header;
      row.push_back(h.container == audio::Container::WAV ? "wav" : "flac");
      row.push_back(Format("%.3f", DurationOf(h)));
      row.push_back(Format("%d", h.rate));
      row.push_back(Format("%d", h.channels));
    } else {
      row.insert(row.end(), {"", "", "", ""});
    }
    row.push_back(headerState(r.header));
    row.push_back(r.annotation == Annotation::Read         ? "yes"
                  : r.annotation == Annotation::Unreadable ? "unreadable"
                                                           : "no");
    row.push_back(r.data.Meta.Reviewer);
    std::set<std::string> filters;
    Counts counts;
    for (const auto& s : r.data.Segments) {
      for (const auto& l : s.Labels) {
        if (!l.Filter.empty()) filters.insert(l.Filter);
        if (Kept(o, l)) counts.Add(LabelKey(l));
      }
    }
    std::string joined;
    for (const auto& f : filters) {
      if (!joined.empty()) joined += ';';
      joined += f;
    }
    row.push_back(joined);
    // What is known of the recording's run: calls in its annotation file;
    // with the log, what the log says of it, or that the run covered it
    // without a word (no calls); without, no more than that.
    const FileStatus status =
        log != nullptr ? log->StatusOf(r, counts.total > 0)
                       : FileStatus{counts.total > 0 ? "calls" : "no calls or not run", ""};
    row.push_back(status.status);
    row.push_back(status.message);
    counts.AppendTo(row, keys);
    t.rows.push_back(std::move(row));
  }
  if (log != nullptr) {
    // The folders that could not be listed, by the log's runs or by this
    // one: nothing below them is in the table.
    for (const auto& [rel, why] : log->Unlisted(walkWarnings)) {
      std::vector<std::string> row{rel};
      row.resize(t.header.size());
      row[10] = "failed";
      row[11] = why;
      t.rows.push_back(std::move(row));
    }
  }
  return t;
}

}  // namespace vorn::table
