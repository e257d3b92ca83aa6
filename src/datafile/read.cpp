// Reading annotation files. Each step gets one element of the parsed text
// and decides, by its own rules, what an element of the wrong kind or one
// holding an out-of-range number means for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/sys.h"
#include "datafile/data_file.h"
#include "datafile/json_read.h"

namespace vorn::datafile {
namespace {

using json::Kind;
using json::Value;

void warnToStderr(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  // One write, so that lines of concurrent readers do not interleave.
  WriteAll(STDERR_FILENO, whole);
}

// The last occurrence of each key of an object.
std::map<std::string_view, const Value*> lastMembers(const Value& object) {
  // The views and pointers in the map refer into object, which must outlive it unchanged. A later
  // index overwrites an earlier one: for {"a":1,"a":2} the entry for a points at items[1].
  std::map<std::string_view, const Value*> members;
  for (size_t i = 0; i < object.items.size(); ++i) members[object.keys[i]] = &object.items[i];
  return members;
}

// Both callers first erase the known keys they took, so extra receives what remains. They also
// turn away an unreadable object beforehand, because ToJSON needs readable values.
void moveToExtra(const std::map<std::string_view, const Value*>& members, JSONMap& extra) {
  for (const auto& [key, value] : members) extra[std::string(key)] = json::ToJSON(*value);
}

// Does not fail the read: a problem goes to lost, when given, and the caller gets default
// metadata. Null metadata gives the default too, but reports nothing.
DataMeta parseMeta(const Value& v, std::optional<Error>* lost) {
  DataMeta meta;
  if (v.kind == Kind::Null) return meta;
  // Tested before the kind, so [1e400] is reported for its number and not for being an array.
  if (v.unreadable) {
    if (lost) *lost = Errorf("metadata: %w", json::OutOfRange(v));
    return meta;
  }
  if (v.kind != Kind::Object) {
    if (lost) *lost = Error("metadata is not an object");
    return meta;
  }
  auto members = lastMembers(v);
  // Erases a member only when its kind matches. A Duration of "60" therefore stays in members and
  // lands in Extra as a string, while meta.Duration keeps its default. The returned pointer
  // outlives the erase because it points into v, not into the map.
  auto take = [&](std::string_view key, Kind kind) -> const Value* {
    auto it = members.find(key);
    if (it == members.end() || it->second->kind != kind) return nullptr;
    const Value* found = it->second;
    members.erase(it);
    return found;
  };
  if (const Value* s = take("Operator", Kind::String)) meta.Operator = s->text;
  if (const Value* s = take("Reviewer", Kind::String)) meta.Reviewer = s->text;
  if (const Value* n = take("Duration", Kind::Number)) meta.Duration = n->number;
  moveToExtra(members, meta.Extra);
  return meta;
}

// One number of a segment. Strict: an error names the position; lenient:
// anything but a readable number gives 0.
Result<double> parseFloat(const Value& v, std::string_view name, bool strict) {
  if (!strict) return v.kind == Kind::Number && !v.unreadable ? v.number : 0.0;
  // Also catches a number nested in the wrong kind of value: [1e400] as freq low is reported as
  // out of range, not as an array.
  if (v.unreadable) return std::unexpected(Errorf("%s: %w", name, json::OutOfRange(v)));
  if (v.kind != Kind::Number) {
    return std::unexpected(
        Errorf("%s: %w", name, Error(Format("expected number, got %s", json::KindName(v.kind)))));
  }
  return v.number;
}

// items must hold at least four elements, which parseSegment makes sure of. fields and kNames run
// in parallel, in the order of the numbers in the file. A lenient read gets no error here, since
// parseFloat then gives 0 for a bad value.
std::optional<Error> parseSegmentTimes(const std::vector<Value>& items, bool strict, Segment& seg) {
  static constexpr std::array<std::string_view, 4> kNames = {"start time", "end time", "freq low",
                                                             "freq high"};
  double* fields[4] = {&seg.StartTime, &seg.EndTime, &seg.FreqLow, &seg.FreqHigh};
  for (size_t i = 0; i < 4; ++i) {
    auto value = parseFloat(items[i], kNames[i], strict);
    if (!value) return value.error();
    *fields[i] = *value;
  }
  return std::nullopt;
}

// Takes a known label key; the error is the failure without the key's name.
std::optional<Error> assignString(std::string& field, const Value& v) {
  if (v.kind != Kind::String) {
    return Error(Format("expected string, got %s", json::KindName(v.kind)));
  }
  field = v.text;
  return std::nullopt;
}

// 2^63 is exact as a float but INT64_MAX is not, so the upper test is >=. The lower bound is
// itself a valid int64, so that test is <. 99.9 gives 99 and -1.5 gives -1.
int64_t truncateToInt64(double d) {
  // Beyond the int64 range the value saturates; a cast would be undefined.
  if (d >= 0x1p63) return INT64_MAX;
  if (d < -0x1p63) return INT64_MIN;
  return static_cast<int64_t>(d);  // truncates toward zero
}

// On an error label is left unchanged, so a lenient caller can carry on with it. An unlisted key
// aborts the program: each name in kKeys of parseLabel needs a branch here.
std::optional<Error> assignLabelField(Label& label, std::string_view key, const Value& v) {
  if (key == "species") return assignString(label.Species, v);
  if (key == "filter") return assignString(label.Filter, v);
  if (key == "calltype") return assignString(label.CallType, v);
  if (key == "comment") return assignString(label.Comment, v);
  if (key == "certainty") {
    if (v.kind != Kind::Number) {
      return Error(Format("expected number, got %s", json::KindName(v.kind)));
    }
    label.Certainty = truncateToInt64(v.number);
    return std::nullopt;
  }
  if (key == "bookmark") {
    if (v.kind != Kind::Boolean) {
      return Error(Format("expected boolean, got %s", json::KindName(v.kind)));
    }
    label.Bookmark = v.boolean;
    return std::nullopt;
  }
  Abort(Format("datafile: %q is not a label field", key));
}

// A label, or nothing when a lenient read leaves it out.
Result<std::optional<Label>> parseLabel(const Value& v, bool strict) {
  Label label;
  // A null label reads as a default label in both modes and is kept, not left out.
  if (v.kind == Kind::Null) return label;
  // One out-of-range number anywhere in the label, even under an unknown key, marks all of it: a
  // strict read fails and a lenient one drops the whole label.
  if (v.unreadable || v.kind != Kind::Object) {
    if (!strict) return std::optional<Label>();
    const Error why = v.unreadable ? json::OutOfRange(v) : json::WrongKind(v, "object");
    return std::unexpected(Errorf("label is not an object: %w", why));
  }
  auto members = lastMembers(v);
  static constexpr std::array<std::string_view, 6> kKeys = {"species",  "certainty", "filter",
                                                            "calltype", "comment",   "bookmark"};
  for (std::string_view key : kKeys) {
    auto it = members.find(key);
    if (it == members.end()) continue;
    if (auto err = assignLabelField(label, key, *it->second)) {
      if (strict) return std::unexpected(Errorf("field %q: %w", key, *err));
      continue;  // the value stays, under its key, in Extra
    }
    // Only a key whose value was taken is erased; the rest go to Extra below.
    members.erase(it);
  }
  moveToExtra(members, label.Extra);
  return label;
}

// The labels element as an array of elements, or an error (strict), or
// nothing (lenient: the segment has no labels).
Result<const std::vector<Value>*> unmarshalLabelArray(const Value& v, bool strict) {
  // A lenient read hands back even an unreadable array, so that parseLabel can drop the one bad
  // label and keep its neighbours. The pointer refers into v.
  if (!strict) return v.kind == Kind::Array ? &v.items : nullptr;
  if (v.unreadable) return std::unexpected(Errorf("labels: %w", json::OutOfRange(v)));
  if (v.kind != Kind::Array) {
    return std::unexpected(
        Errorf("labels: %w", Error(Format("expected array, got %s", json::KindName(v.kind)))));
  }
  return &v.items;
}

std::optional<Error> parseSegmentLabels(const Value& v, bool strict, std::vector<Label>& out) {
  auto elements = unmarshalLabelArray(v, strict);
  if (!elements) return elements.error();
  if (*elements == nullptr) return std::nullopt;
  for (size_t i = 0; i < (*elements)->size(); ++i) {
    auto label = parseLabel((**elements)[i], strict);
    if (!label) return Errorf("label %d: %w", i, label.error());
    if (*label) out.push_back(std::move(**label));
  }
  return std::nullopt;
}

bool startsBefore(const Segment& a, const Segment& b) {
  // NaN sorts last, so that the order stays strict and weak whatever the data.
  if (std::isnan(a.StartTime)) return false;
  // Two NaN starts count as equal, and starts of 3, NaN, 1 sort to 1, 3, NaN.
  return std::isnan(b.StartTime) || a.StartTime < b.StartTime;
}

Result<Segment> parseSegment(const Value& v, bool strict) {
  // Null passes this test but has no items, so it fails below as too short. An unreadable array
  // also passes, since the steps below judge each element by itself.
  if (v.kind != Kind::Array && v.kind != Kind::Null) {
    return std::unexpected(json::WrongKind(v, "array"));
  }
  const size_t n = v.items.size();
  if (n < 5) return std::unexpected(Error("segment too short"));
  // A lenient read ignores whatever follows the fifth element.
  if (n > 5 && strict) {
    return std::unexpected(Error(Format("segment has %d elements, want exactly 5", n)));
  }
  Segment seg;
  if (auto err = parseSegmentTimes(v.items, strict, seg)) return std::unexpected(*err);
  if (auto err = parseSegmentLabels(v.items[4], strict, seg.Labels)) {
    return std::unexpected(*err);
  }
  // Labels of the same species may come out in any order among themselves.
  std::sort(seg.Labels.begin(), seg.Labels.end(),
            [](const Label& a, const Label& b) { return a.Species < b.Species; });
  return seg;
}

}  // namespace

bool Segment::HasFilterLabel(std::string_view filter) const {
  // An empty filter matches every segment, even one without labels.
  if (filter.empty()) return true;
  return std::any_of(Labels.begin(), Labels.end(),
                     [&](const Label& l) { return l.Filter == filter; });
}

void sortSegments(std::vector<Segment>& segments) {
  std::sort(segments.begin(), segments.end(), startsBefore);
}

Result<DataFile> decodeDataFile(std::string_view bytes, std::string_view path, bool strict,
                                const ReadOptions& options) {
  auto parsed = json::Parse(bytes);
  if (!parsed) return std::unexpected(Errorf("parse JSON: %w", parsed.error()));
  const Value& root = *parsed;
  if (root.kind != Kind::Array && root.kind != Kind::Null) {
    return std::unexpected(Errorf("parse JSON: %w", json::WrongKind(root, "array")));
  }
  // Both [] and null end here, as neither has items.
  if (root.items.empty()) return std::unexpected(Error("empty .data file"));

  DataFile file;
  std::optional<Error> lost;
  file.Meta = parseMeta(root.items[0], &lost);
  // Assigned when the metadata was read well too, which clears any earlier error the caller's
  // variable held. Lost metadata does not fail even a strict read.
  if (options.metaLost) *options.metaLost = lost;
  // p is the index in the root array, where 0 is the metadata, so messages number the first
  // segment 1.
  for (size_t p = 1; p < root.items.size(); ++p) {
    auto seg = parseSegment(root.items[p], strict);
    if (seg) {
      file.Segments.push_back(std::move(*seg));
      continue;
    }
    if (strict) {
      return std::unexpected(Errorf("invalid segment %d in %s: %w", p, path, seg.error()));
    }
    const std::string line =
        Format("warning: skipping invalid segment %d in %s: %v", p, path, seg.error());
    if (options.warn) {
      options.warn(line);
    } else {
      warnToStderr(line);
    }
  }
  sortSegments(file.Segments);
  file.FilePath = std::string(path);
  return file;
}

Result<DataFile> parseDataFile(std::string_view path, bool strict, const ReadOptions& options) {
  auto bytes = ReadFile(std::string(path));
  if (!bytes) return std::unexpected(bytes.error());
  // The view borrows from bytes, which has to stay alive until decoding is done.
  return decodeDataFile(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), path, strict,
      options);
}

Result<DataFile> parseDataFile(std::string_view path, bool strict) {
  return parseDataFile(path, strict, ReadOptions{});
}

}  // namespace vorn::datafile
