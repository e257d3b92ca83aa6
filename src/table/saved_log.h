// What the saved error stream of one or more vorn runs says of the
// recordings a table lists (vorn-table --files --log).
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "table/recording.h"

namespace vorn::table {

// A recording's status in the files table, and the message that goes with it.
struct FileStatus {
  std::string status;
  std::string message;
};

class SavedLog {
 public:
  // For the recordings below folder, as given on the command line.
  explicit SavedLog(std::string folder) : folder_(std::move(folder)) {}

  // Reads the log at logPath: which folders its runs listed ("listed N files
  // under FOLDER"), which recordings failed ("FAILED PATH: why") or were
  // already done ("already done PATH"), and which folders could not be
  // listed ("warning: PATH: why"). Paths are taken relative to the current
  // folder, as vorn was given them; for each recording the last line that
  // names it holds, and a later run over its folder says anew what became
  // of it: its "listed" line clears what earlier runs said of the
  // recordings and folders below, so that a recording it processed without
  // a word is no longer taken for failed. A log saved from a terminal is
  // read too: its progress lines and terminal sequences are passed over.
  // recs are the recordings of the table: only lines about them count.
  std::optional<Error> Read(const std::string& logPath, const std::vector<Recording>& recs);

  // What is known of a recording's run, whose annotation file holds calls
  // or not: what the log says of it, that its folder could not be listed,
  // or that a run covered it without a word (no calls).
  FileStatus StatusOf(const Recording& r, bool calls);

  // The folders that could not be listed, by the log's runs or by this
  // one (its walk's warnings, "path: why"): relative to the folder, ending
  // in "/", with why.
  std::map<std::string, std::string> Unlisted(const std::vector<std::string>& walkWarnings);

 private:
  std::string canonical(std::string_view path);
  std::string realDir(const std::string& dir);
  // A warning "PATH: why" about a folder below the table's: the folder
  // relative to it, ending in "/", and why.
  std::optional<std::pair<std::string, std::string>> splitFolder(std::string_view warning);

  const std::string folder_;
  std::map<std::string, std::string> realDirs_;
  // By the canonical path of each recording the log names, its status and
  // message; the folders its runs listed; the folders that could not be
  // listed, by their path relative to the folder.
  std::map<std::string, FileStatus> logged_;
  std::vector<std::string> scopes_;
  std::map<std::string, std::string> unlisted_;
  struct timespec logTime_ = {};  // when the log was last written
};

}  // namespace vorn::table
