#include "table/table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "audio/header.h"
#include "base/format.h"
#include "base/sys.h"
#include "cli/paths.h"
#include "cli/walk.h"
#include "datafile/atomic.h"
#include "datafile/data_file.h"
#include "datafile/json_write.h"
#include "table/clock.h"

namespace vorn::table {

const std::string_view kUsage =
    "usage: vorn-table [--files | --hourly] [--filter NAME] [--format csv|tsv|selections]\n"
    "                  [--out DIR] <folder>\n"
    "\n"
    "Tables of the annotation files (<file>.data) beside every .wav and .flac under <folder>,\n"
    "found as vorn finds them. Only reads: nothing is written into <folder>.\n"
    "\n"
    "  (default)        one row per label of each segment\n"
    "  --files          one row per audio file: duration, rate, channels, header state,\n"
    "                   annotation file, filters, calls by label\n"
    "  --hourly         calls by label and recorded seconds per clock hour, per recorder\n"
    "                   folder and night (noon to noon), from the start times in the names\n"
    "  --filter NAME    only the labels of this detector filter\n"
    "  --format FORMAT  csv (default), tsv, or selections: one selection table per\n"
    "                   recording, written under --out DIR\n";

namespace {

constexpr std::string_view kUnknown = "unknown";

// ---- command line ----

Args usageError(std::string message) {
  Args a;
  a.status = 2;
  a.message = std::move(message);
  return a;
}

}  // namespace

Args ParseArgs(const std::vector<std::string_view>& args) {
  for (std::string_view a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") return Args{};
  }
  Options o;
  bool modeSet = false, formatSet = false, outSet = false;
  std::vector<std::string_view> folders;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (optionsEnd || a == "-" || !a.starts_with('-')) {
      folders.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    // --name=value or --name value for the options that take a value.
    std::string_view name = a, value;
    bool inlineValue = false;
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const bool takesValue = name == "--filter" || name == "--format" || name == "--out";
    if (takesValue && !inlineValue) {
      if (i + 1 >= args.size()) return usageError(Format("%s needs a value", name));
      value = args[++i];
    } else if (!takesValue && inlineValue) {
      return usageError(Format("%s takes no value", name));
    }
    if (name == "--files" || name == "--hourly") {
      if (modeSet) return usageError("give at most one of --files and --hourly");
      modeSet = true;
      o.mode = name == "--files" ? Mode::Files : Mode::Hourly;
    } else if (name == "--filter") {
      if (o.filter) return usageError("--filter given twice");
      o.filter = std::string(value);
    } else if (name == "--format") {
      if (formatSet) return usageError("--format given twice");
      formatSet = true;
      if (value == "csv") {
        o.format = TableFormat::CSV;
      } else if (value == "tsv") {
        o.format = TableFormat::TSV;
      } else if (value == "selections") {
        o.format = TableFormat::Selections;
      } else {
        return usageError(Format("unknown format %q", value));
      }
    } else if (name == "--out") {
      if (outSet) return usageError("--out given twice");
      if (value.empty()) return usageError("--out needs a folder");
      outSet = true;
      o.outDir = std::string(value);
    } else {
      return usageError(Format("unknown option %s", name));
    }
  }
  if (folders.size() != 1) return usageError("give exactly one folder");
  if (o.format == TableFormat::Selections) {
    if (o.mode != Mode::Segments) {
      return usageError("selection tables hold segments: not with --files or --hourly");
    }
    if (!outSet) return usageError("--format selections needs --out DIR");
  } else if (outSet) {
    return usageError("--out is for --format selections");
  }
  o.folder = std::string(folders[0]);
  Args result;
  result.options = std::move(o);
  return result;
}

// ---- rendering ----

namespace {

void appendCSVField(std::string& out, std::string_view f) {
  if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void appendTSVField(std::string& out, std::string_view f) {
  for (char c : f) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

template <class AppendField>
std::string render(const Table& t, char sep, AppendField append) {
  std::string out;
  auto record = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += sep;
      append(out, fields[i]);
    }
    out += '\n';
  };
  record(t.header);
  for (const auto& r : t.rows) record(r);
  return out;
}

}  // namespace

std::string RenderCSV(const Table& t) { return render(t, ',', appendCSVField); }

std::string RenderTSV(const Table& t) { return render(t, '\t', appendTSVField); }

std::string RelativeTo(std::string_view root, std::string_view entry) {
  const std::string base = cli::cleanPath(root);
  if (base == ".") return std::string(entry);
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
  return std::string(entry);
}

std::string Seconds(double v) {
  std::string out;
  datafile::json::AppendFloat(out, v);
  return out;
}

namespace {

// ---- reading one recording ----

// The summary's key of a label: its species, or species "/" call type.
std::string labelKey(const datafile::Label& l) {
  return l.CallType.empty() ? l.Species : l.Species + "/" + l.CallType;
}

enum class Annotation { None, Read, Unreadable };

struct Recording {
  std::string path;  // as the walk listed it
  std::string rel;   // relative to the folder
  std::optional<ClockSeconds> start;
  Annotation annotation = Annotation::None;
  datafile::DataFile data;
  std::optional<audio::Header> header;  // when asked for and readable
};

class Runner {
 public:
  Runner(const Options& o, const Sink& s) : o_(o), sink_(s) {}

  int run();

 private:
  void log(std::string_view line) { sink_.err(std::string(line) + "\n"); }
  void failed(std::string_view path, const Error& e) { log(Format("FAILED %s: %v", path, e)); }

  Recording read(const std::string& path);
  bool keep(const datafile::Label& l) const { return !o_.filter || l.Filter == *o_.filter; }

  void segmentRows(const Recording& r, Table& t);
  Table filesTable(const std::vector<Recording>& recs);
  Table hourlyTable(const std::vector<Recording>& recs);
  void writeSelections(const Recording& r);
  std::optional<Error> prepareOut();
  void emit(const Table& t);

  const Options& o_;
  const Sink& sink_;
};

Recording Runner::read(const std::string& path) {
  Recording r;
  r.path = path;
  r.rel = RelativeTo(o_.folder, path);
  const size_t slash = r.rel.rfind('/');
  r.start = StartFromName(slash == std::string::npos ? r.rel : r.rel.substr(slash + 1));

  const bool needHeader = o_.mode != Mode::Segments;
  if (needHeader) {
    auto h = audio::ReadHeader(path);
    if (h) {
      r.header = *h;
    } else {
      failed(path, h.error());
    }
  }

  const std::string dataPath = path + ".data";
  struct stat st;
  if (::stat(dataPath.c_str(), &st) != 0 && errno == ENOENT) return r;
  // Read strictly: a file that is not fully understood gives no rows at all
  // rather than some of them.
  auto d = datafile::parseDataFile(dataPath, true);
  if (!d) {
    failed(dataPath, d.error());
    r.annotation = Annotation::Unreadable;
    return r;
  }
  r.annotation = Annotation::Read;
  r.data = std::move(*d);
  return r;
}

void Runner::segmentRows(const Recording& r, Table& t) {
  const std::string start = r.start ? FormatTime(*r.start) : "";
  for (const datafile::Segment& s : r.data.Segments) {
    for (const datafile::Label& l : s.Labels) {
      if (!keep(l)) continue;
      t.rows.push_back({r.rel, Seconds(s.StartTime), Seconds(s.EndTime), l.Species, l.CallType,
                        Format("%d", l.Certainty), l.Filter, r.data.Meta.Reviewer, start});
    }
  }
}

// The label keys of every kept label of the recordings, in byte order.
std::vector<std::string> keysOf(const std::vector<Recording>& recs,
                                const std::function<bool(const datafile::Label&)>& keep) {
  std::set<std::string> keys;
  for (const Recording& r : recs) {
    for (const auto& s : r.data.Segments) {
      for (const auto& l : s.Labels) {
        if (keep(l)) keys.insert(labelKey(l));
      }
    }
  }
  return {keys.begin(), keys.end()};
}

// Call counts by key, with their total.
struct Counts {
  int64_t total = 0;
  std::map<std::string, int64_t> byKey;
  void add(const std::string& key) {
    ++total;
    ++byKey[key];
  }
  void appendTo(std::vector<std::string>& row, const std::vector<std::string>& keys) const {
    row.push_back(Format("%d", total));
    for (const auto& k : keys) {
      auto it = byKey.find(k);
      row.push_back(Format("%d", it == byKey.end() ? int64_t{0} : it->second));
    }
  }
};

double durationOf(const audio::Header& h) {
  return h.rate > 0 ? static_cast<double>(h.frames) / h.rate : 0.0;
}

std::string headerState(const std::optional<audio::Header>& h) {
  if (!h) return "unreadable";
  if (h->truncated) return "truncated";
  if (h->sizeUnknown) return "size-unknown";
  return "ok";
}

Table Runner::filesTable(const std::vector<Recording>& recs) {
  const auto keys = keysOf(recs, [this](const datafile::Label& l) { return keep(l); });
  Table t;
  t.header = {"recording", "recording_start", "format",   "duration_s", "rate_hz", "channels",
              "header",    "annotation",      "reviewer", "filters",    "calls"};
  t.header.insert(t.header.end(), keys.begin(), keys.end());
  for (const Recording& r : recs) {
    std::vector<std::string> row{r.rel, r.start ? FormatTime(*r.start) : ""};
    if (r.header) {
      const audio::Header& h = *r.header;
      row.push_back(h.container == audio::Container::WAV ? "wav" : "flac");
      row.push_back(Format("%.3f", durationOf(h)));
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
        if (keep(l)) counts.add(labelKey(l));
      }
    }
    std::string joined;
    for (const auto& f : filters) {
      if (!joined.empty()) joined += ';';
      joined += f;
    }
    row.push_back(joined);
    counts.appendTo(row, keys);
    t.rows.push_back(std::move(row));
  }
  return t;
}

Table Runner::hourlyTable(const std::vector<Recording>& recs) {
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

  size_t untimed = 0;
  std::string firstUntimed;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Recording& r = recs[i];
    const size_t slash = r.rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : r.rel.substr(0, slash);
    const double duration = r.header ? durationOf(*r.header) : 0.0;
    if (!r.start) {
      if (untimed++ == 0) firstUntimed = r.path;
      Bucket& b = buckets[{folder, std::nullopt}];
      b.recordings.insert(i);
      b.seconds += duration;
      for (const auto& s : r.data.Segments) {
        for (const auto& l : s.Labels) {
          if (keep(l)) b.counts.add(labelKey(l));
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
        if (keep(l)) buckets[{folder, hour}].counts.add(labelKey(l));
      }
    }
  }
  if (untimed > 0) {
    log(
        Format("warning: %d recordings without a start time in their names (the first: %s) are "
               "counted under \"unknown\"",
               untimed, firstUntimed));
  }

  const auto keys = keysOf(recs, [this](const datafile::Label& l) { return keep(l); });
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
    b.counts.appendTo(row, keys);
    t.rows.push_back(std::move(row));
  }
  return t;
}

// ---- selection tables ----

// Creates dir and its missing parents.
std::optional<Error> makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;  // the leading "/"
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return SysError("mkdir " + path, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a folder", dir);
  return std::nullopt;
}

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string s(r);
  std::free(r);
  return s;
}

// Where p leads once every link in its existing part is resolved; the part
// that does not exist yet is joined on as written.
std::string resolvedPath(const std::string& p) {
  std::string abs = p;
  if (!abs.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    abs = std::string(cwd) + "/" + abs;
  }
  abs = cli::cleanPath(abs);
  std::string rest;
  for (;;) {
    const std::string r = realPath(abs);
    if (!r.empty()) return cli::cleanPath(rest.empty() ? r : r + "/" + rest);
    const size_t slash = abs.rfind('/');
    if (slash == std::string::npos || abs == "/") return {};
    const std::string last = abs.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    abs = slash == 0 ? "/" : abs.substr(0, slash);
  }
}

std::optional<Error> Runner::prepareOut() {
  const std::string folder = realPath(o_.folder);
  const std::string out = resolvedPath(o_.outDir);
  if (folder.empty() || out.empty()) return Errorf("cannot resolve %s", o_.outDir);
  const std::string inside = folder == "/" ? folder : folder + "/";
  if (out == folder || out.starts_with(inside)) {
    return Errorf("%s is inside %s: selection tables are not written into the recordings' folder",
                  o_.outDir, o_.folder);
  }
  return makeDirs(o_.outDir);
}

void Runner::writeSelections(const Recording& r) {
  Table t;
  t.header = {"Selection",    "View",          "Channel",        "Begin Time (s)",
              "End Time (s)", "Low Freq (Hz)", "High Freq (Hz)", "Species",
              "Call Type",    "Certainty",     "Filter",         "Reviewer"};
  for (const datafile::Segment& s : r.data.Segments) {
    for (const datafile::Label& l : s.Labels) {
      if (!keep(l)) continue;
      t.rows.push_back({Format("%d", static_cast<int64_t>(t.rows.size() + 1)), "Spectrogram 1", "1",
                        Seconds(s.StartTime), Seconds(s.EndTime), Seconds(s.FreqLow),
                        Seconds(s.FreqHigh), l.Species, l.CallType, Format("%d", l.Certainty),
                        l.Filter, r.data.Meta.Reviewer});
    }
  }
  if (t.rows.empty()) return;
  const std::string target = cli::joinPath(o_.outDir, r.rel + ".selections.txt");
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = makeDirs(target.substr(0, slash))) {
      failed(r.path, *e);
      return;
    }
  }
  if (auto e = datafile::writeFileAtomic(target, RenderTSV(t))) failed(r.path, *e);
}

void Runner::emit(const Table& t) {
  sink_.out(o_.format == TableFormat::TSV ? RenderTSV(t) : RenderCSV(t));
}

int Runner::run() {
  struct stat st;
  if (::stat(o_.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log(Format("vorn-table: %s is not a folder", o_.folder));
    return 1;
  }
  if (o_.format == TableFormat::Selections) {
    if (auto e = prepareOut()) {
      log(Format("vorn-table: %v", *e));
      return 1;
    }
  }
  auto paths = cli::walk(o_.folder, [this](std::string_view w) { log(Format("warning: %s", w)); });
  if (!paths) {
    log(Format("vorn-table: %v", paths.error()));
    return 1;
  }

  if (o_.mode == Mode::Segments) {
    Table t;
    t.header = {"recording", "start_s", "end_s",    "species",        "calltype",
                "certainty", "filter",  "reviewer", "recording_start"};
    for (const std::string& p : *paths) {
      const Recording r = read(p);
      if (o_.format == TableFormat::Selections) {
        writeSelections(r);
      } else {
        segmentRows(r, t);
      }
    }
    if (o_.format != TableFormat::Selections) emit(t);
    return 0;
  }

  std::vector<Recording> recs;
  recs.reserve(paths->size());
  for (const std::string& p : *paths) recs.push_back(read(p));
  emit(o_.mode == Mode::Files ? filesTable(recs) : hourlyTable(recs));
  return 0;
}

}  // namespace

int Run(const Options& options, const Sink& sink) { return Runner(options, sink).run(); }

}  // namespace vorn::table
