#include "dotdata/dotdata.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "base/sys.h"
#include "dotdata/write_safe.h"

namespace vorn::dotdata {

std::optional<Error> Write(std::string_view audioPath, std::span<const calls::Call> calls,
                           std::span<const Label> labels, int64_t rate, double duration,
                           std::string_view filter) {
  if (calls.size() != labels.size()) {
    return Errorf("dotdata: %d calls but %d labels", calls.size(), labels.size());
  }
  datafile::DataFile fresh;
  fresh.Meta.Operator = "Auto";
  fresh.Meta.Reviewer = "None";
  fresh.Meta.Duration = duration;
  for (size_t i = 0; i < calls.size(); ++i) {
    datafile::Segment seg;
    seg.StartTime = calls[i].Start;
    seg.EndTime = calls[i].End;
    seg.FreqLow = 0;
    seg.FreqHigh = static_cast<double>(rate);  // the file's own rate, not its Nyquist frequency
    datafile::Label label;
    label.Species = labels[i].Species;
    label.CallType = labels[i].CallType;
    label.Certainty = labels[i].Certainty;
    label.Filter = std::string(filter);
    seg.Labels.push_back(std::move(label));
    fresh.Segments.push_back(std::move(seg));
  }
  return writeSafe(std::string(audioPath) + ".data", fresh, filter);
}

std::optional<Error> writeSafe(std::string_view target, const datafile::DataFile& fresh,
                               std::string_view filter) {
  const std::string path(target);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return merge(target, fresh, filter);
  const int e = errno;
  if (e == ENOENT) return fresh.Write(target);
  return Errorf("cannot inspect existing %s: %w (refusing to clobber)", target,
                SysError("stat " + path, e));
}

std::optional<Error> merge(std::string_view target, const datafile::DataFile& fresh,
                           std::string_view filter) {
  std::optional<Error> metaLost;
  datafile::ReadOptions options;
  options.metaLost = &metaLost;
  auto existing = datafile::parseDataFile(target, true, options);
  if (!existing) {
    return Errorf("cannot parse existing %s: %w (refusing to clobber)", target, existing.error());
  }
  // The reader turns such an element into empty metadata; writing that back
  // would lose what the element held.
  if (metaLost) {
    return Errorf("cannot parse existing %s: %w (refusing to clobber)", target, *metaLost);
  }
  for (const datafile::Segment& seg : existing->Segments) {
    if (seg.HasFilterLabel(filter)) {
      return Errorf("%s already contains filter '%s' (refusing to clobber)", target, filter);
    }
  }
  datafile::DataFile merged = std::move(*existing);
  merged.Segments.insert(merged.Segments.end(), fresh.Segments.begin(), fresh.Segments.end());
  datafile::sortSegments(merged.Segments);
  return merged.Write(target);
}

}  // namespace vorn::dotdata
