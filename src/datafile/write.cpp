// Writing annotation files: which keys each object gets, and the atomic
// replacement of the target.
#include "base/format.h"
#include "datafile/atomic.h"
#include "datafile/data_file.h"
#include "datafile/json_write.h"

namespace vorn::datafile {
namespace {

using Value = nlohmann::json;
using Members = std::map<std::string, const Value*>;

// Extra entries replace the fields' entries of the same key.
void addExtra(Members& members, const JSONMap& extra) {
  // Stores addresses, not copies, so extra must stay alive and unchanged until AppendObject has
  // read members.
  for (const auto& [key, value] : extra) members[key] = &value;
}

// Nesting levels: 1 the top-level array, 2 a segment or the metadata,
// 3 a segment's labels array, 4 a label object.
constexpr int kMetaDepth = 2;
constexpr int kLabelDepth = 4;

std::optional<Error> appendMeta(std::string& out, const DataMeta& meta) {
  Members members;
  // Named locals, because members holds their addresses until AppendObject returns.
  const Value op = meta.Operator, rev = meta.Reviewer, dur = meta.Duration;
  if (!meta.Operator.empty()) members["Operator"] = &op;
  if (!meta.Reviewer.empty()) members["Reviewer"] = &rev;
  if (meta.Duration > 0) members["Duration"] = &dur;  // NaN and 0 are left out
  addExtra(members, meta.Extra);
  return json::AppendObject(out, members, kMetaDepth);
}

std::optional<Error> appendLabel(std::string& out, const Label& label) {
  Members members;
  const Value species = label.Species, certainty = label.Certainty, filter = label.Filter,
              calltype = label.CallType, comment = label.Comment, bookmark = true;
  // These two keys are written even when empty or 0, so a default label gives
  // {"certainty":0,"species":""}. The optional ones below are left out when empty or false.
  members["species"] = &species;
  members["certainty"] = &certainty;
  if (!label.Filter.empty()) members["filter"] = &filter;
  if (!label.CallType.empty()) members["calltype"] = &calltype;
  if (!label.Comment.empty()) members["comment"] = &comment;
  if (label.Bookmark) members["bookmark"] = &bookmark;
  addExtra(members, label.Extra);
  return json::AppendObject(out, members, kLabelDepth);
}

std::optional<Error> appendNumber(std::string& out, double v) {
  // Checked before anything is appended, as JSON has no form for NaN or infinity.
  if (auto err = json::CheckFinite(v)) return err;
  json::AppendFloat(out, v);
  return std::nullopt;
}

// On failure out is left with half a segment; Encode then drops the whole string.
std::optional<Error> appendSegment(std::string& out, const Segment& seg) {
  out.push_back('[');
  for (double v : {seg.StartTime, seg.EndTime, seg.FreqLow, seg.FreqHigh}) {
    if (auto err = appendNumber(out, v)) return err;
    // The comma after the fourth number separates it from the labels array.
    out.push_back(',');
  }
  out.push_back('[');
  for (size_t i = 0; i < seg.Labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (auto err = appendLabel(out, seg.Labels[i])) return err;
  }
  out += "]]";
  return std::nullopt;
}

}  // namespace

// Writes segments in the order they are held; sorting is up to the caller. The metadata object
// comes first even when empty, so each segment can start with a comma.
Result<std::string> DataFile::Encode() const {
  std::string out = "[";
  if (auto err = appendMeta(out, Meta)) return std::unexpected(*err);
  for (const Segment& seg : Segments) {
    out.push_back(',');
    if (auto err = appendSegment(out, seg)) return std::unexpected(*err);
  }
  out.push_back(']');
  return out;
}

std::optional<Error> DataFile::Write(std::string_view target, const BeforeRename& check) const {
  auto bytes = Encode();
  // Encoding is complete before the target is touched, so a value that cannot be encoded leaves
  // the old file as it was.
  if (!bytes) return bytes.error();
  return writeFileAtomic(target, *bytes, check);
}

}  // namespace vorn::datafile
