#include "walk/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/paths.h"
#include "base/sys.h"
#include "walk/messages.h"

namespace vorn::walk {
namespace {

mode_t typeFromDirent(unsigned char t) {
  switch (t) {
    case DT_REG:
      return S_IFREG;
    case DT_DIR:
      return S_IFDIR;
    case DT_LNK:
      return S_IFLNK;
    case DT_FIFO:
      return S_IFIFO;
    case DT_SOCK:
      return S_IFSOCK;
    case DT_CHR:
      return S_IFCHR;
    case DT_BLK:
      return S_IFBLK;
    default:
      return 0;  // unknown: ask lstat
  }
}

class PosixFS final : public FileSystem {
 public:
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return std::unexpected(SysError("open " + path, errno));
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* e = readdir(dir);
      if (e == nullptr) {
        const int err = errno;
        closedir(dir);
        if (err != 0) return std::unexpected(SysError("readdirent " + path, err));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      mode_t type = typeFromDirent(e->d_type);
      if (type == 0) {
        auto t = Lstat(JoinPath(path, name));
        if (!t) {
          closedir(dir);
          return std::unexpected(t.error());
        }
        type = *t;
      }
      entries.push_back({std::string(name), type});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<mode_t> Lstat(const std::string& path) const override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError("lstat " + path, errno));
    return st.st_mode & S_IFMT;
  }

  Result<mode_t> Stat(const std::string& path) const override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError("stat " + path, errno));
    return st.st_mode & S_IFMT;
  }
};

bool hasAudioExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".wav" || ext == ".flac";
}

struct Walker {
  const std::string& root;
  const WarnFunc& warn;
  const FileSystem& fs;
  std::vector<std::string> paths;

  // Visits one entry and, for a directory, everything below it. Returns an
  // error only for the root, which stops the walk.
  std::optional<Error> visit(const std::string& path, std::string_view name, mode_t type,
                             bool isRoot) {
    if (!isRoot && name.starts_with('.')) return std::nullopt;  // hidden: passed over silently
    if (type == S_IFLNK) {
      // A link counts by its own name when it leads to a regular file; a link
      // to a directory is never entered.
      auto target = fs.Stat(path);
      if (target && *target == S_IFREG) addIfAudio(path, name);
      return std::nullopt;
    }
    if (type == S_IFREG) {
      addIfAudio(path, name);
      return std::nullopt;
    }
    if (type != S_IFDIR) return std::nullopt;  // pipes, sockets, devices
    auto entries = fs.ReadDir(path);
    if (!entries) {
      if (isRoot) return entries.error();
      warn(UnlistedFolder(path, entries.error()));
      return std::nullopt;
    }
    for (const DirEntry& e : *entries) {
      if (auto err = visit(JoinPath(path, e.name), e.name, e.type, false)) return err;
    }
    return std::nullopt;
  }

  void addIfAudio(const std::string& path, std::string_view name) {
    if (hasAudioExtension(name)) paths.push_back(path);
  }
};

}  // namespace

const FileSystem& SystemFS() {
  static const PosixFS fs;
  return fs;
}

Result<std::vector<std::string>> Walk(const std::string& root, const WarnFunc& warn,
                                      const FileSystem& fs) {
  auto type = fs.Lstat(root);
  if (!type) return std::unexpected(type.error());
  // The folder named on the command line is walked whether it is a folder
  // or a link to one; links below it are still never entered.
  if (*type == S_IFLNK) {
    if (auto target = fs.Stat(root); target && *target == S_IFDIR) type = *target;
  }
  Walker w{root, warn, fs, {}};
  // The root is examined as what it is; its name is never taken for hidden.
  const size_t slash = root.find_last_of('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(root)
                                    : std::string_view(root).substr(slash + 1);
  if (auto err = w.visit(root, name, *type, true)) return std::unexpected(*err);
  return std::move(w.paths);
}

}  // namespace vorn::walk
