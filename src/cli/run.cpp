#include "cli/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/budget.h"
#include "base/format.h"
#include "base/queue.h"
#include "base/sys.h"
#include "base/workshare.h"

namespace vorn::cli {
namespace {

constexpr int64_t kProgressEveryNanos = 500'000'000;

// Seconds as whole seconds plus the remaining nanoseconds, so the factor
// does not depend on how the clock's count is split.
double seconds(int64_t nanos) {
  return static_cast<double>(nanos / 1'000'000'000) +
         static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

// What the collector counts over a run.
struct Tally {
  int64_t done = 0, failed = 0, truncated = 0, written = 0;
  double audioSeconds = 0;
  std::map<std::string, int64_t> keys;  // std::string orders by bytes
};

std::string summary(const Tally& t, bool dummy, std::string_view filter, int64_t elapsed,
                    int workers) {
  std::string s;
  if (dummy) s += "dummy model: no .data written\n";
  s += Format("model: %s\n", filter);
  s += Format("files: %d done, %d failed, %d truncated; .data written: %d\n", t.done, t.failed,
              t.truncated, t.written);
  s += Format("audio: %.1f hours\n", t.audioSeconds / 3600);
  int64_t calls = 0;
  for (const auto& [key, count] : t.keys) calls += count;
  s += Format("calls: %d", calls);
  for (const auto& [key, count] : t.keys) s += Format("  %s %d", key, count);
  s += "\n";
  s += Format("elapsed: %s  (%.0fx realtime, %d workers)\n", DurationText(RoundToMillis(elapsed)),
              t.audioSeconds / seconds(elapsed), workers);
  return s;
}

// Blocks SIGINT and SIGTERM in the calling task while it exists; tasks
// started meanwhile keep them blocked for good. A signal that comes in the
// meantime waits and is handled once they are unblocked.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &old_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::string labelKey(const dotdata::Label& label) {
  if (label.CallType.empty()) return label.Species;
  return label.Species + "/" + label.CallType;
}

int64_t memoryLimit(const MemoryLimits& limits, int workers) {
  int64_t least = INT64_MAX;
  for (const int64_t v : {limits.physical, limits.cgroup, limits.data}) {
    if (v > 0) least = std::min(least, v);
  }
  // Address space also holds what is reserved and never touched: each
  // thread's stack and its allocator arena. Half of it is taken as usable.
  if (limits.addressSpace > 0) least = std::min(least, limits.addressSpace / 2);
  if (least == INT64_MAX) least = int64_t{4} << 30;
  // The program's own: the model and the code (a few tens of MiB), and per
  // worker its stack, the network's scratch and the spectrogram's buffers.
  constexpr int64_t kMiB = int64_t{1} << 20;
  const int64_t own = 48 * kMiB + int64_t{std::max(workers, 1)} * 4 * kMiB;
  return std::max<int64_t>(least - own, least / 4);
}

int64_t memoryBudget(int64_t limit) { return limit / 2; }

std::string tooLarge(int64_t cost, int64_t limit) {
  constexpr double kMiB = 1 << 20;
  return Format("not enough memory: processing it needs about %.0f MiB, %.0f MiB available",
                static_cast<double>(cost) / kMiB, static_cast<double>(limit) / kMiB);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

std::optional<Error> runWith(const std::string& folder, const model::Model& model, Stream& out,
                             Stream& err, const RunDeps& deps) {
  const WalkFS& fs = deps.fs != nullptr ? *deps.fs : systemFS();
  if (auto type = fs.Stat(folder); !type || *type != S_IFDIR) {
    return Errorf("%s is not a folder", folder);
  }

  // Every line on the error stream replaces the progress line, and goes out
  // in one write under the lock so lines of different tasks never mix. The
  // paths in it are shown with their control characters escaped.
  std::mutex outputLock;
  auto log = [&](std::string_view text) {
    std::string line = "\r\033[K";
    line += EscapeControls(text);
    line += '\n';
    std::lock_guard lock(outputLock);
    err.Write(line);
  };
  auto warn = [&](std::string_view text) { log(Format("warning: %s", text)); };

  auto listed = walk(folder, warn, fs);
  if (!listed) return listed.error();
  const std::vector<std::string>& paths = *listed;

  const int64_t start = deps.now();
  const int workers = std::max(deps.workers, 1);
  // The tasks below start with SIGINT and SIGTERM blocked, so that their
  // handler only ever runs on this task, the one that writes annotation
  // files, and never beside a write in progress.
  std::optional<StopSignalsBlocked> blocked(std::in_place);
  BoundedQueue<job> jobs(2 * static_cast<size_t>(workers));
  BoundedQueue<result> results(static_cast<size_t>(workers));

  // The queues bound how many files wait; the budget bounds their bytes, so a
  // folder of long recordings cannot fill memory with 2 × N of them.
  ByteBudget budget(deps.memoryBudget);
  std::jthread reader([&] {
    for (const std::string& path : paths) {
      job j;
      j.path = path;
      if (deps.open) {
        // Only the file's header is read here; the worker reads the rest as
        // it processes it.
        Result<Opened> opened = deps.open(path);
        if (!opened) {
          j.err = opened.error();
        } else if (opened->cost > deps.memoryLimit) {
          j.err = Errorf("%s: %s", path, tooLarge(opened->cost, deps.memoryLimit));
        } else {
          j.budgeted = opened->cost;
          budget.Acquire(j.budgeted);
          j.source = std::move(opened->source);
        }
        jobs.Send(std::move(j));
        continue;
      }
      j.budgeted = deps.fileSize ? std::max<int64_t>(deps.fileSize(path), 0) : 0;
      budget.Acquire(j.budgeted);
      try {
        auto data = deps.readFile(path);
        if (data) {
          j.data = std::move(*data);
        } else {
          j.err = data.error();
        }
      } catch (const std::bad_alloc&) {
        j.err = Errorf("read %s: file does not fit in memory", path);
      }
      jobs.Send(std::move(j));
    }
    jobs.Close();
  });

  // A worker with no file left helps the others with theirs, so the last
  // long recordings of a run still use every core.
  WorkShare share;
  std::latch running(workers);
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    pool.emplace_back([&] {
      UseWorkShare use(&share);
      while (auto j = jobs.Receive()) {
        const std::string path = j->path;
        const int64_t budgeted = j->budgeted;
        result r;
        try {
          r = deps.process(std::move(*j), model);
        } catch (const std::bad_alloc&) {
          // One file too large for memory must not end the run.
          r = result{};
          r.path = path;
          r.err = Errorf("%s: not enough memory to process the file", path);
        }
        budget.Release(budgeted);
        results.Send(std::move(r));
      }
      running.count_down();
      share.Help();
    });
  }
  std::jthread closer([&] {
    running.wait();
    share.Stop();
    results.Close();
  });
  blocked.reset();

  const bool dummy = model.Dummy();
  const std::string filter = model.Filter();
  Tally t;
  std::optional<int64_t> lastProgress;
  while (auto r = results.Receive()) {
    if (r->err) {
      log(Format("FAILED %s: %v", r->path, *r->err));
      ++t.failed;
    } else {
      if (r->truncated) {
        log(Format("truncated (salvaged) %s", r->path));
        ++t.truncated;
      }
      // A refusal found before detection stands for the write it foretold.
      const bool writes = !dummy && (r->refusal || !r->calls.empty());
      std::optional<Error> writeErr;
      if (writes) writeErr = r->refusal ? r->refusal : deps.write(*r, filter);
      if (writeErr) {
        log(Format("FAILED %s: %v", r->path, *writeErr));
        ++t.failed;
      } else {
        t.audioSeconds += r->duration;
        if (writes) ++t.written;
        for (const auto& label : r->labels) ++t.keys[labelKey(label)];
        ++t.done;
      }
    }
    const int64_t now = deps.now();
    if (lastProgress && now - *lastProgress < kProgressEveryNanos) continue;
    lastProgress = now;
    const std::string line = Format("\r%d/%d files  %.0fx realtime", t.done + t.failed,
                                    paths.size(), t.audioSeconds / seconds(now - start));
    std::lock_guard lock(outputLock);
    err.Write(line);
  }
  const int64_t elapsed = deps.now() - start;
  closer.join();
  reader.join();
  pool.clear();

  err.Write("\r\033[K");
  out.Write(summary(t, dummy, filter, elapsed, workers));
  return std::nullopt;
}

}  // namespace vorn::cli
