/*
 * Works on paths in two ways: by their text alone, and by asking the file system. CleanPath is the
 * base of the textual part; JoinPath and RelativeTo go through it, so their results agree in form
 * and can be compared as prefixes. ResolvedPath combines both, using RealPath on the part that
 * exists. Failure is an empty string in the resolving functions and an Error in MakeDirs.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/sys.h"

namespace vorn {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // Views into p, used as a stack: "a/./b/../c" pushes a and b, pops b at "..", then pushes c.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    const std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept has no name to cancel, so "../.." must keep both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view parent, std::string_view name) {
  // Adding the separator to an empty parent would turn a relative name into an absolute path.
  if (parent.empty()) return CleanPath(name);
  std::string joined(parent);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string RelativeTo(std::string_view root, std::string_view entry) {
  const std::string base = CleanPath(root);
  if (base == ".") return std::string(entry);
  // The closing separator keeps "rec" from matching "record/a.wav"; the root "/" already has it.
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
  return std::string(entry);
}

std::string RealPath(const std::string& p) {
  // With a null buffer realpath allocates the result, which has to be freed here.
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string s(r);
  std::free(r);
  return s;
}

std::string ResolvedPath(const std::string& p) {
  std::string abs = p;
  if (!abs.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    abs = std::string(cwd) + "/" + abs;
  }
  abs = CleanPath(abs);
  std::string rest;
  // Moves trailing elements from abs to rest until abs resolves. If only /t/link exists and leads
  // to /t/real, /t/link/new/b gives rest "b", then "new/b", and the result /t/real/new/b.
  for (;;) {
    const std::string r = RealPath(abs);
    if (!r.empty()) return CleanPath(rest.empty() ? r : r + "/" + rest);
    const size_t slash = abs.rfind('/');
    if (slash == std::string::npos || abs == "/") return {};
    const std::string last = abs.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    abs = slash == 0 ? "/" : abs.substr(0, slash);
  }
}

Error NotAFolder(std::string_view path) { return Errorf("%s is not a folder", path); }

std::optional<Error> MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    pos = next + 1;
    if (path.empty()) continue;  // the leading "/"
    // EEXIST is accepted for whatever has the name, even a file; the stat below then decides for
    // dir itself.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
      return SysError("mkdir " + path, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return NotAFolder(dir);
  return std::nullopt;
}

}  // namespace vorn
