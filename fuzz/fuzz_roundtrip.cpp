// Any bytes as an annotation file, then written and read back in the same
// mode: the writer's bytes read back to the same records, and writing those
// gives the same bytes again. The one change a write makes to what was read
// is that a duration not above 0 is left out, so it reads back as 0.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datafile/data_file.h"

namespace {

using vorn::datafile::DataFile;

// Segments of equal start time, and labels of equal species, may come out of
// a read in any order; only then is the comparison made in a fixed order.
bool hasTies(const DataFile& f) {
  for (size_t i = 1; i < f.Segments.size(); ++i) {
    if (!(f.Segments[i - 1].StartTime < f.Segments[i].StartTime)) return true;
  }
  for (const auto& s : f.Segments) {
    for (size_t i = 1; i < s.Labels.size(); ++i) {
      if (!(s.Labels[i - 1].Species < s.Labels[i].Species)) return true;
    }
  }
  return false;
}

std::string canonical(DataFile f) {
  for (auto& s : f.Segments) {
    std::stable_sort(s.Labels.begin(), s.Labels.end(), [](const auto& a, const auto& b) {
      DataFile one, two;
      one.Segments.push_back({0, 0, 0, 0, {a}});
      two.Segments.push_back({0, 0, 0, 0, {b}});
      return *one.Encode() < *two.Encode();
    });
  }
  std::vector<std::string> segs;
  for (const auto& s : f.Segments) {
    DataFile one;
    one.Segments.push_back(s);
    segs.push_back(*one.Encode());
  }
  std::sort(segs.begin(), segs.end());
  f.Segments.clear();
  std::string out = *f.Encode();
  for (const auto& s : segs) out += "\n" + s;
  return out;
}

void check(DataFile first, bool strict) {
  auto bytes = first.Encode();
  // What the reader accepted, the writer can write.
  if (!bytes) std::abort();
  vorn::datafile::ReadOptions quiet;
  quiet.warn = [](std::string_view) {};
  auto again = vorn::datafile::decodeDataFile(*bytes, "out.data", strict, quiet);
  if (!again) std::abort();
  again->FilePath = first.FilePath;
  if (!(first.Meta.Duration > 0)) first.Meta.Duration = 0;
  if (hasTies(first)) {
    if (canonical(*again) != canonical(first)) std::abort();
    return;
  }
  if (*again != first) std::abort();
  auto bytes2 = again->Encode();
  if (!bytes2 || *bytes2 != *bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vorn::datafile::ReadOptions quiet;
  quiet.warn = [](std::string_view) {};
  for (bool strict : {true, false}) {
    auto read = vorn::datafile::decodeDataFile(bytes, "in.data", strict, quiet);
    if (read) check(std::move(*read), strict);
  }
  return 0;
}
