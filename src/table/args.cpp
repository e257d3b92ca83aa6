/*
 * Turns the command line into either a filled set of options or a usage error with status 2.
 * Parsing takes three steps: a scan for a help request, a left-to-right pass that fills the
 * options and collects folder names, and checks across options once everything has been read. The
 * first problem met ends the parse, so a message names one mistake at a time. No state is kept
 * between calls, and the file system is not touched here.
 */
#include "table/args.h"

#include <utility>

#include "base/format.h"

namespace vorn::table {

// The option names, value forms and exclusions described here are enforced by hand in ParseArgs,
// so a change to one needs the same change in the other.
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

// Leaves the options at their default, so whatever had been parsed before the mistake is dropped.
Args usageError(std::string message) {
  Args a;
  a.status = 2;
  a.message = std::move(message);
  return a;
}

}  // namespace

Args ParseArgs(const std::vector<std::string_view>& args) {
  // Runs before any validation, so a help request wins even beside an unknown option. Words after
  // -- are folder names, so there -h is not a request.
  for (std::string_view a : args) {
    if (a == "--") break;
    if (a == "-h" || a == "--help") return Args{};
  }
  Options o;
  // Mode and format have defaults, so their values can't show whether the option was given; with
  // these flags even a repeated --format csv is refused.
  bool modeSet = false, formatSet = false, outSet = false, logSet = false;
  std::vector<std::string_view> folders;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone - counts as a folder name, as does an empty argument.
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
    // Splits at the first = only: --filter=a=b gives the name --filter and the value a=b.
    // --filter= gives an empty inline value and doesn't take the next argument.
    if (const size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const bool takesValue = name == "--filter" || name == "--format" || name == "--out" ||
                            name == "--time-from" || name == "--log";
    if (takesValue && !inlineValue) {
      if (i + 1 >= args.size()) return usageError(Format("%s needs a value", name));
      // The next argument is taken whatever it looks like, so in --filter --files the filter is
      // named --files and the mode stays unchanged.
      value = args[++i];
    } else if (!takesValue && inlineValue) {
      return usageError(Format("%s takes no value", name));
    }
    if (name == "--files" || name == "--hourly") {
      // Also refuses the same mode given twice.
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
  // These checks wait for the end of the loop because options and the folder may come in any
  // order: --log may stand before --files.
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
  // The arguments are only views, so the folder is copied into a string of its own.
  o.folder = std::string(folders[0]);
  Args result;
  result.options = std::move(o);
  return result;
}

}  // namespace vorn::table
