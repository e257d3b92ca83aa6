/*
 * Writes one selection table per recording and keeps the output apart from the recordings.
 * PrepareOut is to succeed before the first WriteSelections, which then adds just the subfolders
 * it needs.
 */
#include "table/selections.h"

#include <string>

#include "base/format.h"
#include "base/paths.h"
#include "datafile/atomic.h"
#include "table/counts.h"
#include "table/render.h"

namespace vorn::table {

std::optional<Error> PrepareOut(const Options& o) {
  const std::string folder = RealPath(o.folder);
  const std::string out = ResolvedPath(o.outDir);
  if (folder.empty() || out.empty()) return Errorf("cannot resolve %s", o.outDir);
  // With recordings in /d/recs, the "/" refuses /d/recs/out yet allows /d/recs-out.
  const std::string inside = folder == "/" ? folder : folder + "/";
  if (out == folder || out.starts_with(inside)) {
    return Errorf("%s is inside %s: selection tables are not written into the recordings' folder",
                  o.outDir, o.folder);
  }
  return MakeDirs(o.outDir);
}

void WriteSelections(const Options& o, const Recording& r, const Sink& sink) {
  Table t;
  t.header = {"Selection",    "View",          "Channel",        "Begin Time (s)",
              "End Time (s)", "Low Freq (Hz)", "High Freq (Hz)", "Species",
              "Call Type",    "Certainty",     "Filter",         "Reviewer"};
  for (const datafile::Segment& s : r.data.Segments) {
    for (const datafile::Label& l : s.Labels) {
      if (!Kept(o, l)) continue;
      // Numbers count the kept labels from 1, so a label left out makes no gap.
      t.rows.push_back({Format("%d", static_cast<int64_t>(t.rows.size() + 1)), "Spectrogram 1", "1",
                        Seconds(s.StartTime), Seconds(s.EndTime), Seconds(s.FreqLow),
                        Seconds(s.FreqHigh), l.Species, l.CallType, Format("%d", l.Certainty),
                        l.Filter, r.data.Meta.Reviewer});
    }
  }
  if (t.rows.empty()) return;
  // The recording's subfolder and extension stay in the name, so a/x.wav and b/x.wav, or x.wav and
  // x.flac, do not overwrite each other.
  const std::string target = JoinPath(o.outDir, r.rel + ".selections.txt");
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MakeDirs(target.substr(0, slash))) {
      // The failure is reported under the recording's path, and the run goes on with the next one.
      sink.Failed(r.path, *e);
      return;
    }
  }
  if (auto e = datafile::writeFileAtomic(target, RenderTSV(t))) sink.Failed(r.path, *e);
}

}  // namespace vorn::table
