/*
 * Runs the whole program after the options are parsed: it checks the folder, walks it, reads each
 * recording and emits the table asked for. What stops a run early is reported on the sink and
 * returns 1, before any table is emitted; trouble with single files is only reported, and the
 * status stays 0.
 */
#include "table/table.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "table/files.h"
#include "table/hourly.h"
#include "table/recording.h"
#include "table/render.h"
#include "table/saved_log.h"
#include "table/segments.h"
#include "table/selections.h"
#include "walk/walk.h"

namespace vorn::table {
namespace {

void emit(const Options& o, const Sink& sink, const Table& t) {
  sink.out(o.format == TableFormat::TSV ? RenderTSV(t) : RenderCSV(t));
}

}  // namespace

int Run(const Options& o, const Sink& sink) {
  struct stat st;
  if (::stat(o.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    sink.Line("vorn-table: " + NotAFolder(o.folder).Message());
    return 1;
  }
  // Done before the walk, so an output folder that is refused costs no reading.
  if (o.format == TableFormat::Selections) {
    if (auto e = PrepareOut(o)) {
      sink.Line(Format("vorn-table: %v", *e));
      return 1;
    }
  }
  std::vector<std::string> walkWarnings;  // the walk's own, as "path: why"
  auto paths = walk::Walk(o.folder, [&](std::string_view w) {
    // Shown at once, and kept as well because the files table gives these folders rows.
    walkWarnings.emplace_back(w);
    sink.Warning(w);
  });
  if (!paths) {
    sink.Line(Format("vorn-table: %v", paths.error()));
    return 1;
  }

  Reader reader(o, sink);
  // Segment rows depend on one recording alone, so each is dropped after use; the other modes need
  // them all together.
  if (o.mode == Mode::Segments) {
    Table t = SegmentsTable();
    for (const std::string& p : *paths) {
      const Recording r = reader.Read(p);
      if (o.format == TableFormat::Selections) {
        WriteSelections(o, r, sink);
      } else {
        AddSegmentRows(o, r, t);
      }
    }
    reader.WarnFilters();
    if (o.format != TableFormat::Selections) emit(o, sink, t);
    return 0;
  }

  std::vector<Recording> recs;
  recs.reserve(paths->size());
  for (const std::string& p : *paths) recs.push_back(reader.Read(p));
  std::optional<SavedLog> log;
  if (!o.log.empty()) {
    log.emplace(o.folder);
    // The log counts only lines about known recordings, so it is read after recs is complete.
    if (auto e = log->Read(o.log, recs)) {
      sink.Line(Format("vorn-table: %v", *e));
      return 1;
    }
  }
  const Table t = o.mode == Mode::Files ? FilesTable(o, recs, log ? &*log : nullptr, walkWarnings)
                                        : HourlyTable(o, recs, sink);
  // The tally is complete only now that each recording has been read.
  reader.WarnFilters();
  emit(o, sink, t);
  return 0;
}

}  // namespace vorn::table
