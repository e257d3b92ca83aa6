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
#include <tuple>
#include <utility>

#include "audio/header.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/sys.h"
#include "datafile/atomic.h"
#include "datafile/data_file.h"
#include "datafile/json_write.h"
#include "table/clock.h"
#include "walk/walk.h"

namespace vorn::table {

const std::string_view kUsage =
    "usage: vorn-table [--files [--log RUN.err] | --hourly] [--filter NAME]\n"
    "                  [--time-from PATTERN] [--format csv|tsv|selections] [--out DIR] <folder>\n"
    "\n"
    "Tables of the annotation files (<file>.data) beside every .wav and .flac under <folder>,\n"
    "found as vorn finds them. Only reads: nothing is written into <folder>.\n"
    "\n"
    "  (default)        one row per label of each segment\n"
    "  --files          one row per audio file: duration, rate, channels, header state,\n"
    "                   annotation file, filters, status, calls by label\n"
    "  --log RUN.err    with --files: the status of each file from vorn's saved error stream\n"
    "                   (calls, no calls, failed, already done, not in the log)\n"
    "  --hourly         calls by label and recorded seconds per clock hour, per recorder\n"
    "                   folder and night (noon to noon), from the start times in the names\n"
    "  --filter NAME    only the labels of this detector filter\n"
    "  --time-from PATTERN\n"
    "                   how the names carry start times, instead of the recorders' forms:\n"
    "                   %Y %m %d %H %M %S, %O (seconds to add), * (any text), ? (a character),\n"
    "                   # (a digit); matched against the name without its extension\n"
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
  bool modeSet = false, formatSet = false, outSet = false, logSet = false;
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
    const bool takesValue = name == "--filter" || name == "--format" || name == "--out" ||
                            name == "--time-from" || name == "--log";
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
    } else if (name == "--time-from") {
      if (o.timeFrom) return usageError("--time-from given twice");
      auto pattern = TimePattern::Parse(value);
      if (!pattern) return usageError(pattern.error().Message());
      o.timeFrom = std::move(*pattern);
    } else if (name == "--log") {
      if (logSet) return usageError("--log given twice");
      if (value.empty()) return usageError("--log needs a file");
      logSet = true;
      o.log = std::string(value);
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
  if (logSet && o.mode != Mode::Files) return usageError("--log is for --files");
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
  NameStart::Why startWhy = NameStart::NoTime;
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

  void warnFilters();
  std::optional<Error> readLog(const std::vector<Recording>& recs);
  std::string canonical(std::string_view path);
  std::string realDir(const std::string& dir);
  // A warning "PATH: why" about a folder below the table's: the folder
  // relative to it, ending in "/", and why.
  std::optional<std::pair<std::string, std::string>> splitFolder(std::string_view warning);

  const Options& o_;
  const Sink& sink_;
  // The patterns the names are read with: --time-from's alone when given.
  const std::vector<TimePattern> timeFrom_ =
      o_.timeFrom ? std::vector<TimePattern>{*o_.timeFrom} : std::vector<TimePattern>{};
  const std::vector<TimePattern>& patterns_ = o_.timeFrom ? timeFrom_ : RecorderPatterns();
  std::map<std::string, int64_t> filters_;  // labels read, by filter ("" for none)
  std::vector<std::string> walkWarnings_;   // the walk's own, as "path: why"
  std::map<std::string, std::string> realDirs_;
  // What the log says, with --log: by the canonical path of each recording
  // it names, its status and message; the folders its runs listed; the
  // folders that could not be listed, by their path relative to the folder.
  std::map<std::string, std::pair<std::string, std::string>> logged_;
  std::vector<std::string> scopes_;
  std::map<std::string, std::string> unlisted_;
  struct timespec logTime_ = {};  // when the log was last written
};

Recording Runner::read(const std::string& path) {
  Recording r;
  r.path = path;
  r.rel = RelativeTo(o_.folder, path);
  const size_t slash = r.rel.rfind('/');
  const NameStart start =
      ReadStart(slash == std::string::npos ? r.rel : r.rel.substr(slash + 1), patterns_);
  r.start = start.start;
  r.startWhy = start.why;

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
  for (const auto& seg : r.data.Segments) {
    for (const auto& l : seg.Labels) ++filters_[l.Filter];
  }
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
  t.header = {"recording", "recording_start", "format",     "duration_s", "rate_hz",
              "channels",  "header",          "annotation", "reviewer",   "filters",
              "status",    "message",         "calls"};
  t.header.insert(t.header.end(), keys.begin(), keys.end());
  const bool withLog = !o_.log.empty();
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
    // What is known of the recording's run: calls in its annotation file;
    // with the log, what the log says of it, or that the run covered it
    // without a word (no calls); without, no more than that.
    std::string status = counts.total > 0 ? "calls" : "no calls or not run", message;
    if (withLog) {
      const std::string key = canonical(r.path);
      auto it = logged_.find(key);
      const auto below = std::find_if(unlisted_.begin(), unlisted_.end(),
                                      [&](const auto& f) { return r.rel.starts_with(f.first); });
      if (it != logged_.end()) {
        std::tie(status, message) = it->second;
      } else if (below != unlisted_.end()) {
        // The run could not list its folder, so it never saw the recording.
        status = "failed";
        message = "its folder could not be listed: " + below->second;
      } else if (counts.total == 0) {
        // A recording made (or changed) after the log was last written
        // cannot have been in its runs.
        struct stat st;
        const bool later =
            ::lstat(r.path.c_str(), &st) != 0 || std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) >
                                                     std::pair(logTime_.tv_sec, logTime_.tv_nsec);
        const bool covered =
            !later && std::any_of(scopes_.begin(), scopes_.end(), [&](const auto& scope) {
              return !key.empty() && key.starts_with(scope == "/" ? scope : scope + "/");
            });
        status = covered ? "no calls" : "not in the log";
      }
    }
    row.push_back(status);
    row.push_back(message);
    counts.appendTo(row, keys);
    t.rows.push_back(std::move(row));
  }
  if (withLog) {
    // The folders that could not be listed, by the log's runs or by this
    // one: nothing below them is in the table.
    std::map<std::string, std::string> folders = unlisted_;
    for (const std::string& w : walkWarnings_) {
      if (auto m = splitFolder(w)) folders.emplace(m->first, m->second);
    }
    for (const auto& [rel, why] : folders) {
      std::vector<std::string> row{rel};
      row.resize(t.header.size());
      row[10] = "failed";
      row[11] = why;
      t.rows.push_back(std::move(row));
    }
  }
  return t;
}

std::optional<std::pair<std::string, std::string>> Runner::splitFolder(std::string_view warning) {
  const std::string root = realDir(o_.folder);
  if (root.empty()) return std::nullopt;
  const std::string inside = root == "/" ? root : root + "/";
  for (size_t at = warning.find(": "); at != std::string_view::npos;
       at = warning.find(": ", at + 1)) {
    const std::string real = RealPath(std::string(warning.substr(0, at)));
    struct stat st;
    if (real.empty() || !real.starts_with(inside) || ::stat(real.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    return std::pair{real.substr(inside.size()) + "/", std::string(warning.substr(at + 2))};
  }
  return std::nullopt;
}

std::string Runner::realDir(const std::string& dir) {
  auto it = realDirs_.find(dir);
  if (it == realDirs_.end()) it = realDirs_.emplace(dir, RealPath(dir)).first;
  return it->second;
}

// The entry's path with its folder's links resolved (the entry itself may
// be a link, as vorn lists it), relative to the current folder; empty when
// its folder cannot be resolved.
std::string Runner::canonical(std::string_view path) {
  const std::string p = CleanPath(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string real = realDir(dir);
  if (real.empty()) return {};
  return JoinPath(real, slash == std::string::npos ? p : p.substr(slash + 1));
}

// Reads the saved error stream of one or more vorn runs: which folders they
// listed ("listed N files under FOLDER"), which recordings failed ("FAILED
// PATH: why") or were already done ("already done PATH"), and which folders
// could not be listed ("warning: PATH: why"). Paths are taken relative to
// the current folder, as vorn was given them; for each recording the last
// line that names it holds, and a later run over its folder says anew what
// became of it: its "listed" line clears what earlier runs said of the
// recordings and folders below, so that a recording it processed without a
// word is no longer taken for failed. A log saved from a terminal is read
// too: its progress lines and terminal sequences are passed over.
std::optional<Error> Runner::readLog(const std::vector<Recording>& recs) {
  auto data = ReadFile(o_.log);
  if (!data) return data.error();
  struct stat st;
  if (::stat(o_.log.c_str(), &st) == 0) logTime_ = st.st_mtim;
  std::set<std::string> known;
  for (const Recording& r : recs) {
    if (auto key = canonical(r.path); !key.empty()) known.insert(key);
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // The first path before ": " in rest that test accepts, with what follows.
  auto split = [](std::string_view rest, const std::function<bool(const std::string&)>& test)
      -> std::optional<std::pair<std::string, std::string>> {
    for (size_t at = rest.find(": "); at != std::string_view::npos; at = rest.find(": ", at + 1)) {
      std::string path(rest.substr(0, at));
      if (test(path)) return std::pair{path, std::string(rest.substr(at + 2))};
    }
    return std::nullopt;
  };
  // A run's walk warnings come before its "listed" line: they are held
  // until that line has cleared what came before.
  std::map<std::string, std::string> pending;
  const std::string root = realDir(o_.folder);
  auto line = [&](std::string_view l) {
    if (l.starts_with("\033[K")) l.remove_prefix(3);
    if (l.starts_with("listed ")) {
      const size_t under = l.find(" files under ");
      if (under == std::string_view::npos) return;
      const std::string real = RealPath(std::string(l.substr(under + 13)));
      if (real.empty()) return;
      scopes_.push_back(real);
      const std::string inside = real == "/" ? real : real + "/";
      std::erase_if(logged_, [&](const auto& e) { return e.first.starts_with(inside); });
      std::erase_if(unlisted_, [&](const auto& e) {
        return !root.empty() && (JoinPath(root, e.first) + "/").starts_with(inside);
      });
      for (auto& [folder, why] : pending) unlisted_.insert_or_assign(folder, std::move(why));
      pending.clear();
    } else if (l.starts_with("FAILED ")) {
      auto m = split(l.substr(7), [&](const std::string& p) { return known.count(canonical(p)); });
      if (m) logged_[canonical(m->first)] = {"failed", m->second};
    } else if (l.starts_with("already done ")) {
      const std::string key = canonical(l.substr(13));
      if (known.count(key)) logged_[key] = {"already done", ""};
    } else if (l.starts_with("warning: ")) {
      if (auto m = splitFolder(l.substr(9))) pending[m->first] = m->second;
    }
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
  // Warnings of a run with no "listed" line (a log saved from a terminal).
  for (auto& [folder, why] : pending) unlisted_.insert_or_assign(folder, std::move(why));
  return std::nullopt;
}

// Counts that add up the labels of several filters say little; name them.
void Runner::warnFilters() {
  auto list = [this] {
    std::string out;
    for (const auto& [filter, n] : filters_) {
      if (filter.empty()) continue;
      if (!out.empty()) out += ", ";
      out += Format("%q %d", filter, n);
    }
    if (auto it = filters_.find(""); it != filters_.end()) {
      if (!out.empty()) out += ", ";
      out += Format("no filter %d", it->second);
    }
    return out;
  };
  if (o_.filter) {
    if (filters_.count(*o_.filter) == 0) {
      log(Format(
          "warning: no label has the filter %q (%s)", *o_.filter,
          filters_.empty() ? std::string("there are no labels") : "labels found: " + list()));
    }
  } else if (filters_.size() > 1) {
    log(
        Format("warning: the labels of %d filters are counted together: %s; --filter NAME "
               "keeps one alone",
               std::ssize(filters_), list()));
  }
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

  size_t untimed = 0, unclear = 0;
  std::string firstUntimed;
  const Recording* firstUnclear = nullptr;
  for (size_t i = 0; i < recs.size(); ++i) {
    const Recording& r = recs[i];
    const size_t slash = r.rel.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : r.rel.substr(0, slash);
    const double duration = r.header ? durationOf(*r.header) : 0.0;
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
  if (unclear > 0) {
    log(
        Format("warning: %d of them hold an impossible or ambiguous start time in their names "
               "(the first: %s: %s)",
               unclear, firstUnclear->path,
               firstUnclear->startWhy == NameStart::Impossible ? "no such date or time"
                                                               : "more than one start time"));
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

std::optional<Error> Runner::prepareOut() {
  const std::string folder = RealPath(o_.folder);
  const std::string out = ResolvedPath(o_.outDir);
  if (folder.empty() || out.empty()) return Errorf("cannot resolve %s", o_.outDir);
  const std::string inside = folder == "/" ? folder : folder + "/";
  if (out == folder || out.starts_with(inside)) {
    return Errorf("%s is inside %s: selection tables are not written into the recordings' folder",
                  o_.outDir, o_.folder);
  }
  return MakeDirs(o_.outDir);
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
  const std::string target = JoinPath(o_.outDir, r.rel + ".selections.txt");
  const size_t slash = target.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = MakeDirs(target.substr(0, slash))) {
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
    log("vorn-table: " + NotAFolder(o_.folder).Message());
    return 1;
  }
  if (o_.format == TableFormat::Selections) {
    if (auto e = prepareOut()) {
      log(Format("vorn-table: %v", *e));
      return 1;
    }
  }
  auto paths = walk::Walk(o_.folder, [this](std::string_view w) {
    walkWarnings_.emplace_back(w);
    log(Format("warning: %s", w));
  });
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
    warnFilters();
    if (o_.format != TableFormat::Selections) emit(t);
    return 0;
  }

  std::vector<Recording> recs;
  recs.reserve(paths->size());
  for (const std::string& p : *paths) recs.push_back(read(p));
  if (!o_.log.empty()) {
    if (auto e = readLog(recs)) {
      log(Format("vorn-table: %v", *e));
      return 1;
    }
  }
  const Table t = o_.mode == Mode::Files ? filesTable(recs) : hourlyTable(recs);
  warnFilters();
  emit(t);
  return 0;
}

}  // namespace

int Run(const Options& options, const Sink& sink) { return Runner(options, sink).run(); }

}  // namespace vorn::table
