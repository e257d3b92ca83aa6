// Annotation files: one JSON array per recording, the metadata object first,
// then one segment (a box in time and frequency) per element:
//   [{"Duration":61.5,"Operator":"Auto","Reviewer":"None"},
//    [12.5,17.5,0,16000,[{"calltype":"Male","certainty":70,...}]]]
// The records in memory, the reader (strict or lenient) and the byte-exact
// writer with atomic replacement. The format, the writer's byte rules and
// the reader's checks: docs/annotation-format.md.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datafile/atomic.h"

namespace vorn::datafile {

// Keys a reader did not take into a field, with their values; numbers are
// held as 64-bit floats. Written back with the record, winning over fields.
using JSONMap = std::map<std::string, nlohmann::json>;

struct DataMeta {
  std::string Operator;
  std::string Reviewer;
  double Duration = 0;  // seconds
  JSONMap Extra;
  bool operator==(const DataMeta&) const = default;
};

// The annotation file's label (not the detector's call label).
struct Label {
  std::string Species;
  int64_t Certainty = 0;
  std::string Filter;
  std::string CallType;
  std::string Comment;
  bool Bookmark = false;
  JSONMap Extra;
  bool operator==(const Label&) const = default;
};

struct Segment {
  double StartTime = 0;  // seconds from the start of the recording
  double EndTime = 0;
  double FreqLow = 0;  // Hz
  double FreqHigh = 0;
  std::vector<Label> Labels;

  // True when filter is empty, or some label's Filter is exactly filter.
  bool HasFilterLabel(std::string_view filter) const;
  bool operator==(const Segment&) const = default;
};

struct DataFile {
  DataMeta Meta;
  std::vector<Segment> Segments;
  std::string FilePath;  // where it was read from; empty when built in memory

  // The file's exact bytes (see json_write.h for the forms). Fails on a
  // NaN or infinite number that would have to be written.
  Result<std::string> Encode() const;

  // Encodes the file and replaces target with it atomically: target holds
  // either its old bytes or all the new ones. Errors come unchanged from
  // the encoder or the file system. check, when set, is asked just before
  // the rename (see writeFileAtomic).
  std::optional<Error> Write(std::string_view target, const BeforeRename& check = {}) const;

  bool operator==(const DataFile&) const = default;
};

// Sorts ascending by StartTime, as the reader leaves them; not stable.
void sortSegments(std::vector<Segment>& segments);

// Receives each warning line of a lenient read, without a line feed.
using Warn = std::function<void(std::string_view line)>;

struct ReadOptions {
  // Where lenient warnings go; when empty, each is written to the standard
  // error stream as one whole line.
  Warn warn;
  // When not null, set to why element 0 read as empty metadata although it
  // held something: it is not an object (nor null), or a number in it is
  // beyond the float range. Left empty otherwise. A rewrite of such a file
  // would lose that element.
  std::optional<Error>* metaLost = nullptr;
};

// Reads the annotation file at path. Strict reading fails at the first
// segment that departs from the format ("invalid segment %d in %s: %w");
// lenient reading leaves out bad segments (with a warning) and bad labels.
// Segments come out sorted by StartTime, each segment's labels by Species.
Result<DataFile> parseDataFile(std::string_view path, bool strict);
Result<DataFile> parseDataFile(std::string_view path, bool strict, const ReadOptions& options);

// The same reading of bytes already in memory; path only names them.
Result<DataFile> decodeDataFile(std::string_view bytes, std::string_view path, bool strict,
                                const ReadOptions& options);

}  // namespace vorn::datafile
