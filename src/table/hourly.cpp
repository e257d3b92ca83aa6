#include "table/hourly.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "table/clock.h"
#include "table/counts.h"

namespace vorn::table {
namespace {

// The field of the night and the hour for the recordings with no start time.
constexpr std::string_view kUnknown = "unknown";

}  // namespace

Table HourlyTable(const Options& o, const std::vector<Recording>& recs, const Sink& sink) {
  // One bucket per recorder folder and clock hour; the hour is absent for
  // the recordings whose names carry no start time.
  struct Bucket {
    std::set<size_t> recordings;
    double seconds = 0;
    Counts counts;
  };
  using Key = std::pair<std::string, std::optional<ClockSeconds>>;
  auto less = [](const Key& a, const Key& b) {
    if (a.first != b.first) return a.first < b.first;
    // Known hours in time order, then "unknown".
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    return a.second.value_or(0) < b.second.value_or(0);
  };
  std::map<Key, Bucket, decltype(less)> buckets(less);

  size_t untimed = 0, unclear = 0;
  std::string firstUntimed;
  const Recording* firstUnclear = nullptr;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Recording& r = recs[i];
    const size_t slash = r.rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : r.rel.substr(0, slash);
    const double duration = r.header ? DurationOf(*r.header) : 0.0;
    if (!r.start) {
      if (untimed++ == 0) firstUntimed = r.path;
      if (r.startWhy == NameStart::Impossible || r.startWhy == NameStart::Ambiguous) {
        if (unclear++ == 0) firstUnclear = &r;
      }
      Bucket& b = buckets[{folder, std::nullopt}];
      b.recordings.insert(i);
      b.seconds += duration;
      for (const auto& s : r.data.Segments) {
        for (const auto& l : s.Labels) {
          if (Kept(o, l)) b.counts.Add(LabelKey(l));
        }
      }
      continue;
    }
    // The recorded seconds, split at each clock hour; the start hour always
    // has a row, even for a recording of no length.
    const ClockSeconds t0 = *r.start;
    buckets[{folder, HourStart(t0)}].recordings.insert(i);
    const double end = static_cast<double>(t0) + duration;
    for (ClockSeconds h = HourStart(t0); static_cast<double>(h) < end; h += 3600) {
      const double from = std::max(static_cast<double>(h), static_cast<double>(t0));
      const double to = std::min(static_cast<double>(h + 3600), end);
      Bucket& b = buckets[{folder, h}];
      b.recordings.insert(i);
      b.seconds += to - from;
    }
    // Each call counts in the hour its segment starts in.
    for (const auto& s : r.data.Segments) {
      const double at = static_cast<double>(t0) + s.StartTime;
      const auto hour = static_cast<ClockSeconds>(std::floor(at / 3600.0)) * 3600;
      for (const auto& l : s.Labels) {
        if (Kept(o, l)) buckets[{folder, hour}].counts.Add(LabelKey(l));
      }
    }
  }
  if (untimed > 0) {
    sink.Warning(
        Format("%d recordings without a start time in their names (the first: %s) are "
               "counted under \"unknown\"",
               untimed, firstUntimed));
  }
  if (unclear > 0) {
    sink.Warning(
        Format("%d of them hold an impossible or ambiguous start time in their names "
               "(the first: %s: %s)",
               unclear, firstUnclear->path,
               firstUnclear->startWhy == NameStart::Impossible ? "no such date or time"
                                                               : "more than one start time"));
  }

  const auto keys = KeysOf(recs, o);
  Table t;
  t.header = {"folder", "night", "hour", "recordings", "recorded_s", "calls"};
  t.header.insert(t.header.end(), keys.begin(), keys.end());
  for (const auto& [key, b] : buckets) {
    std::vector<std::string> row{key.first};
    if (key.second) {
      row.push_back(NightOf(*key.second));
      row.push_back(FormatHour(*key.second));
    } else {
      row.push_back(std::string(kUnknown));
      row.push_back(std::string(kUnknown));
    }
    row.push_back(Format("%d", static_cast<int64_t>(b.recordings.size())));
    row.push_back(Format("%.3f", b.seconds));
    b.counts.AppendTo(row, keys);
    t.rows.push_back(std::move(row));
  }
  return t;
}

}  // namespace vorn::table
