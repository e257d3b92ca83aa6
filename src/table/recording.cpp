/*
 * Gathers what a recording's name, audio header and annotation file say into one Recording, and
 * tallies the labels by filter along the way. Read adds to filters_ and WarnFilters judges that
 * tally, so WarnFilters has a full picture only after the last Read. A file that cannot be read
 * goes to the sink and leaves its part of the Recording unfilled.
 */
#include "table/recording.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/format.h"
#include "base/paths.h"

namespace vorn::table {

double DurationOf(const audio::Header& h) {
  // 8000 frames at a rate of 16000 give 0.5.
  return h.rate > 0 ? static_cast<double>(h.frames) / h.rate : 0.0;
}

Recording Reader::Read(const std::string& path) {
  Recording r;
  r.path = path;
  r.rel = RelativeTo(o_.folder, path);
  const size_t slash = r.rel.rfind('/');
  const NameStart start =
      ReadStart(slash == std::string::npos ? r.rel : r.rel.substr(slash + 1), patterns_);
  r.start = start.start;
  r.startWhy = start.why;

  // The segments table shows nothing from the header, so in that mode a damaged header is neither
  // read nor reported.
  const bool needHeader = o_.mode != Mode::Segments;
  if (needHeader) {
    auto h = audio::ReadHeader(path);
    if (h) {
      r.header = *h;
    } else {
      sink_.Failed(path, h.error());
    }
  }

  const std::string dataPath = path + ".data";
  struct stat st;
  // Only ENOENT means there are no annotations (None); after other errors the parse is still
  // tried, so its failure gets reported.
  if (::stat(dataPath.c_str(), &st) != 0 && errno == ENOENT) return r;
  // Read strictly: a file that is not fully understood gives no rows at all
  // rather than some of them.
  auto d = datafile::parseDataFile(dataPath, true);
  if (!d) {
    sink_.Failed(dataPath, d.error());
    r.annotation = Annotation::Unreadable;
    return r;
  }
  r.annotation = Annotation::Read;
  r.data = std::move(*d);
  for (const auto& seg : r.data.Segments) {
    for (const auto& l : seg.Labels) ++filters_[l.Filter];
  }
  return r;
}

// Counts that add up the labels of several filters say little; name them.
void Reader::WarnFilters() const {
  auto list = [this] {
    std::string out;
    for (const auto& [filter, n] : filters_) {
      if (filter.empty()) continue;
      if (!out.empty()) out += ", ";
      out += Format("%q %d", filter, n);
    }
    // The loop above skips the empty name so that it comes last, as in: "A" 2, no filter 3.
    if (auto it = filters_.find(""); it != filters_.end()) {
      if (!out.empty()) out += ", ";
      out += Format("no filter %d", it->second);
    }
    return out;
  };
  if (o_.filter) {
    if (filters_.count(*o_.filter) == 0) {
      sink_.Warning(Format(
          "no label has the filter %q (%s)", *o_.filter,
          filters_.empty() ? std::string("there are no labels") : "labels found: " + list()));
    }
  } else if (filters_.size() > 1) {
    sink_.Warning(
        Format("the labels of %d filters are counted together: %s; --filter NAME "
               "keeps one alone",
               std::ssize(filters_), list()));
  }
}

}  // namespace vorn::table
