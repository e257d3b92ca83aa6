/*
 * Replays the saved error stream of earlier runs to find out what became of each recording. Read
 * goes through the log in order and fills logged_, scopes_ and unlisted_, later lines replacing
 * earlier ones; StatusOf and Unlisted answer from that state, so Read has to come first. The log
 * and the table may spell one path differently, so recordings are matched by canonical path.
 */
#include "table/saved_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "walk/messages.h"

namespace vorn::table {

std::optional<std::pair<std::string, std::string>> SavedLog::splitFolder(std::string_view warning) {
  const std::string root = realDir(folder_);
  if (root.empty()) return std::nullopt;
  const std::string inside = root == "/" ? root : root + "/";
  // A folder's name may hold the separator too, so each place it occurs is tried, and the shortest
  // path that is a real folder below the table's wins.
  for (size_t at = warning.find(walk::kReasonSeparator); at != std::string_view::npos;
       at = warning.find(walk::kReasonSeparator, at + 1)) {
    const std::string real = RealPath(std::string(warning.substr(0, at)));
    struct stat st;
    if (real.empty() || !real.starts_with(inside) || ::stat(real.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    // The closing "/" keeps "site1/" from matching "site10/x.wav" when StatusOf compares prefixes.
    return std::pair{real.substr(inside.size()) + "/",
                     std::string(warning.substr(at + walk::kReasonSeparator.size()))};
  }
  return std::nullopt;
}

std::string SavedLog::realDir(const std::string& dir) {
  auto it = realDirs_.find(dir);
  // An empty result is kept as well, so a folder that cannot be resolved is tried once only.
  if (it == realDirs_.end()) it = realDirs_.emplace(dir, RealPath(dir)).first;
  return it->second;
}

// The entry's path with its folder's links resolved (the entry itself may
// be a link, as vorn lists it), relative to the current folder; empty when
// its folder cannot be resolved.
std::string SavedLog::canonical(std::string_view path) {
  const std::string p = CleanPath(path);
  const size_t slash = p.rfind('/');
  // "x.wav" gives ".", "/x.wav" gives "/", and "a/b/x.wav" gives "a/b".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  const std::string real = realDir(dir);
  if (real.empty()) return {};
  return JoinPath(real, slash == std::string::npos ? p : p.substr(slash + 1));
}

std::optional<Error> SavedLog::Read(const std::string& logPath,
                                    const std::vector<Recording>& recs) {
  auto data = ReadFile(logPath);
  if (!data) return data.error();
  struct stat st;
  // If this stat fails, logTime_ stays zero and StatusOf takes the recordings for later than the
  // log.
  if (::stat(logPath.c_str(), &st) == 0) logTime_ = st.st_mtim;
  std::set<std::string> known;
  for (const Recording& r : recs) {
    if (auto key = canonical(r.path); !key.empty()) known.insert(key);
  }
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // The first path before ": " in rest that test accepts, with what follows.
  auto split = [](std::string_view rest, const std::function<bool(const std::string&)>& test)
      -> std::optional<std::pair<std::string, std::string>> {
    for (size_t at = rest.find(walk::kReasonSeparator); at != std::string_view::npos;
         at = rest.find(walk::kReasonSeparator, at + 1)) {
      std::string path(rest.substr(0, at));
      if (test(path)) {
        return std::pair{path, std::string(rest.substr(at + walk::kReasonSeparator.size()))};
      }
    }
    return std::nullopt;
  };
  // A run's walk warnings come before its "listed" line: they are held
  // until that line has cleared what came before.
  std::map<std::string, std::string> pending;
  const std::string root = realDir(folder_);
  auto line = [&](std::string_view l) {
    // This terminal sequence, which erases to the end of the line, would hide the prefixes tested
    // below.
    if (l.starts_with("\033[K")) l.remove_prefix(3);
    if (l.starts_with(walk::kListedPrefix)) {
      const size_t under = l.find(walk::kListedUnder);
      if (under == std::string_view::npos) return;
      const std::string real = RealPath(std::string(l.substr(under + walk::kListedUnder.size())));
      if (real.empty()) return;
      scopes_.push_back(real);
      const std::string inside = real == "/" ? real : real + "/";
      // Only entries below the folder just listed are dropped; what runs over other folders said
      // still holds.
      std::erase_if(logged_, [&](const auto& e) { return e.first.starts_with(inside); });
      // The added "/" lets the listed folder itself match too: a run that lists /d/site also
      // clears an older warning about /d/site.
      std::erase_if(unlisted_, [&](const auto& e) {
        return !root.empty() && (JoinPath(root, e.first) + "/").starts_with(inside);
      });
      for (auto& [folder, why] : pending) unlisted_.insert_or_assign(folder, std::move(why));
      pending.clear();
    } else if (l.starts_with(walk::kFailedPrefix)) {
      // The reason may hold the separator as well, so the path is settled by asking whether it is
      // a recording of the table; lines about other files are dropped.
      auto m = split(l.substr(walk::kFailedPrefix.size()),
                     [&](const std::string& p) { return known.count(canonical(p)); });
      if (m) logged_[canonical(m->first)] = {"failed", m->second};
    } else if (l.starts_with(walk::kAlreadyDonePrefix)) {
      // This line carries no reason, so all that follows the prefix is the path.
      const std::string key = canonical(l.substr(walk::kAlreadyDonePrefix.size()));
      if (known.count(key)) logged_[key] = {"already done", ""};
    } else if (l.starts_with(walk::kWarningPrefix)) {
      if (auto m = splitFolder(l.substr(walk::kWarningPrefix.size()))) {
        pending[m->first] = m->second;
      }
    }
  };
  size_t start = 0;
  while (start < text.size()) {
    // A carriage return ends a line too, so that progress text rewritten in place is cut off from
    // the message after it. A "\r\n" pair yields an extra empty line, which matches no prefix.
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    line(text.substr(start, end - start));
    start = end + 1;
  }
  // Warnings of a run with no "listed" line (a log saved from a terminal).
  for (auto& [folder, why] : pending) unlisted_.insert_or_assign(folder, std::move(why));
  return std::nullopt;
}

FileStatus SavedLog::StatusOf(const Recording& r, bool calls) {
  const std::string key = canonical(r.path);
  auto it = logged_.find(key);
  const auto below = std::find_if(unlisted_.begin(), unlisted_.end(),
                                  [&](const auto& f) { return r.rel.starts_with(f.first); });
  // The order of the tests is the order of trust: a line naming the recording, then a folder that
  // could not be listed, then the calls in its annotation file, and last whether a run covered it.
  if (it != logged_.end()) return it->second;
  if (below != unlisted_.end()) {
    // The run could not list its folder, so it never saw the recording.
    return {"failed", "its folder could not be listed: " + below->second};
  }
  if (calls) return {"calls", ""};
  // A recording made (or changed) after the log was last written cannot
  // have been in its runs.
  struct stat st;
  // The change time also moves when a file is renamed or its modification time is set back, which
  // st_mtim would not show. lstat looks at a link itself, not its target, and a recording that
  // cannot be examined counts as later.
  const bool later =
      ::lstat(r.path.c_str(), &st) != 0 || std::pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec) >
                                               std::pair(logTime_.tv_sec, logTime_.tv_nsec);
  const bool covered =
      !later && std::any_of(scopes_.begin(), scopes_.end(), [&](const auto& scope) {
        // The scope /d/site covers /d/site/x.wav but not /d/site2/x.wav.
        return !key.empty() && key.starts_with(scope == "/" ? scope : scope + "/");
      });
  return {covered ? "no calls" : "not in the log", ""};
}

std::map<std::string, std::string> SavedLog::Unlisted(
    const std::vector<std::string>& walkWarnings) {
  std::map<std::string, std::string> folders = unlisted_;
  for (const std::string& w : walkWarnings) {
    // emplace leaves an existing entry alone, so the log's reason stands when both name the same
    // folder.
    if (auto m = splitFolder(w)) folders.emplace(m->first, m->second);
  }
  return folders;
}

}  // namespace vorn::table
