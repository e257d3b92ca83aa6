#include "dotdata/dotdata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "base/sys.h"
#include "datafile/atomic.h"
#include "datafile/lock.h"
#include "dotdata/write_safe.h"

namespace vorn::dotdata {

std::optional<Error> Write(std::string_view audioPath, std::span<const calls::Call> calls,
                           std::span<const Label> labels, int64_t rate, double duration,
                           std::string_view filter) {
  if (calls.size() != labels.size()) {
    return Errorf("dotdata: %d calls but %d labels", calls.size(), labels.size());
  }
  datafile::DataFile fresh;
  fresh.Meta.Operator = "Auto";
  fresh.Meta.Reviewer = "None";
  fresh.Meta.Duration = duration;
  for (size_t i = 0; i < calls.size(); ++i) {
    datafile::Segment seg;
    seg.StartTime = calls[i].Start;
    seg.EndTime = calls[i].End;
    seg.FreqLow = 0;
    seg.FreqHigh = static_cast<double>(rate);  // the file's own rate, not its Nyquist frequency
    datafile::Label label;
    label.Species = labels[i].Species;
    label.CallType = labels[i].CallType;
    label.Certainty = labels[i].Certainty;
    label.Filter = std::string(filter);
    seg.Labels.push_back(std::move(label));
    fresh.Segments.push_back(std::move(seg));
  }
  return writeSafe(std::string(audioPath) + ".data", fresh, filter);
}

namespace {

// What the target is, as far as telling a change goes: whether anything is
// there, and if so which file, its size and its times of change.
struct TargetState {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0, ctime = 0;  // nanoseconds
  bool operator==(const TargetState&) const = default;
};

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The target's state, or the refusal when its status cannot be had.
Result<TargetState> targetState(std::string_view target) {
  const std::string path(target);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return TargetState{true, st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim),
                       nanos(st.st_ctim)};
  }
  const int e = errno;
  if (e == ENOENT) return TargetState{};
  // No file can have that name, so there is nothing to inspect or refuse.
  if (e == ENAMETOOLONG) {
    return std::unexpected(Errorf("annotation file name %q is too long", target));
  }
  return std::unexpected(Errorf("cannot inspect existing %s: %w (refusing to clobber)", target,
                                SysError("stat " + path, e)));
}

Result<bool> targetExists(std::string_view target) {
  auto state = targetState(target);
  if (!state) return std::unexpected(state.error());
  return state->exists;
}

}  // namespace

std::optional<Error> writeSafe(std::string_view target, const datafile::DataFile& fresh,
                               std::string_view filter, const std::function<void()>& beforeCheck) {
  // From the status query to the rename, other writers that lock the
  // folder wait, and then merge into what this write leaves.
  const datafile::FolderLock lock(target);
  // What a writer that was killed left behind can only be told from a live
  // writer's file while the lock is held.
  if (lock.Held()) datafile::RemoveStaleTemporaries(target);
  // Not every writer takes the lock (a reviewer's editor does not, and on a
  // file system without locks none can): just before the rename the target
  // must still be the file that was read, or absent if it was, else what
  // was read is out of date and the merge is made again from what is there.
  for (int attempt = 0; attempt < kChangedAttempts; ++attempt) {
    auto state = targetState(target);
    if (!state) return state.error();
    const datafile::BeforeRename unchanged = [&]() -> std::optional<Error> {
      if (beforeCheck) beforeCheck();
      auto now = targetState(target);
      if (!now || *now != *state) return ErrTargetChanged;
      return std::nullopt;
    };
    std::optional<Error> err =
        state->exists ? merge(target, fresh, filter, unchanged) : fresh.Write(target, unchanged);
    if (!err || !err->Is(ErrTargetChanged)) return err;
  }
  return Errorf("%s changed each time it was read, %d times (refusing to clobber)", target,
                kChangedAttempts);
}

namespace {

// The existing file at target read strictly, or the refusal when it cannot
// be, or its metadata could not be kept.
Result<datafile::DataFile> readExisting(std::string_view target) {
  std::optional<Error> metaLost;
  datafile::ReadOptions options;
  options.metaLost = &metaLost;
  auto existing = datafile::parseDataFile(target, true, options);
  if (!existing) {
    return std::unexpected(
        Errorf("cannot parse existing %s: %w (refusing to clobber)", target, existing.error()));
  }
  // The reader turns such an element into empty metadata; writing that back
  // would lose what the element held.
  if (metaLost) {
    return std::unexpected(
        Errorf("cannot parse existing %s: %w (refusing to clobber)", target, *metaLost));
  }
  return existing;
}

// The refusal when the file read from target already holds a label of filter.
std::optional<Error> holdsFilter(std::string_view target, const datafile::DataFile& existing,
                                 std::string_view filter) {
  for (const datafile::Segment& seg : existing.Segments) {
    if (seg.HasFilterLabel(filter)) {
      return Error(Format("%s already contains filter '%s' (refusing to clobber)", target, filter),
                   ErrAlreadyDone);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<datafile::DataFile> readForMerge(std::string_view target, std::string_view filter) {
  auto existing = readExisting(target);
  if (!existing) return existing;
  if (auto refused = holdsFilter(target, *existing, filter)) return std::unexpected(*refused);
  return existing;
}

std::optional<Error> merge(std::string_view target, const datafile::DataFile& fresh,
                           std::string_view filter, const datafile::BeforeRename& check) {
  auto existing = readForMerge(target, filter);
  if (!existing) return existing.error();
  datafile::DataFile merged = std::move(*existing);
  merged.Segments.insert(merged.Segments.end(), fresh.Segments.begin(), fresh.Segments.end());
  datafile::sortSegments(merged.Segments);
  return merged.Write(target, check);
}

std::optional<Error> FilterRefusal(std::string_view audioPath, std::string_view filter) {
  const std::string target = std::string(audioPath) + ".data";
  // Whatever else is wrong with the target is for the write to find: it
  // matters only when there are calls to write.
  auto exists = targetExists(target);
  if (!exists || !*exists) return std::nullopt;
  auto existing = readExisting(target);
  if (!existing) return std::nullopt;
  return holdsFilter(target, *existing, filter);
}

std::optional<Error> WriteRefusal(std::string_view audioPath) {
  const std::string target = std::string(audioPath) + ".data";
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : target.substr(0, slash);
  auto refusal = [](int e) {
    return Errorf("cannot write its annotation file beside it: %w", SysError("", e));
  };
  // The temporary file is created in the folder and renamed over the
  // target: both need the folder writable and searchable.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refusal(errno);
  // In a folder with the sticky bit only the owner of a file (or of the
  // folder) may rename over it.
  struct stat d, t;
  const uid_t me = ::geteuid();
  if (me != 0 && ::stat(dir.c_str(), &d) == 0 && (d.st_mode & S_ISVTX) != 0 && d.st_uid != me &&
      ::lstat(target.c_str(), &t) == 0 && t.st_uid != me) {
    return refusal(EPERM);
  }
  return std::nullopt;
}

void RemoveStale(std::string_view audioPath) {
  const std::string target = std::string(audioPath) + ".data";
  if (!datafile::HasStaleTemporaries(target)) return;
  const datafile::FolderLock lock(target);
  if (lock.Held()) datafile::RemoveStaleTemporaries(target);
}

}  // namespace vorn::dotdata
