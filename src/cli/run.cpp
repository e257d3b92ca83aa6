#include "cli/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <latch>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "base/budget.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/queue.h"
#include "base/sys.h"
#include "base/workshare.h"
#include "cli/collector.h"
#include "cli/log.h"
#include "dotdata/dotdata.h"
#include "walk/messages.h"

namespace vorn::cli {
namespace {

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

namespace {
std::atomic<bool> summaryStarted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

bool SummaryStarted() { return summaryStarted.load(); }

int64_t memoryLimit(const MemoryLimits& limits, int workers) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  const int64_t n = std::max(workers, 1);
  // The program's own resident memory besides the files in flight, as
  // measured (/usr/bin/time -v, with the allocator set up by
  // TuneAllocator): the model and the code, about 6 MiB, and per worker
  // what its stack, the network's scratch of the chunks it helps with and
  // the allocator's caches touch, 2 to 3 MiB.
  const int64_t resident = 16 * kMiB + n * 3 * kMiB;
  // Limits of mapped memory (RLIMIT_DATA, RLIMIT_AS) count as well the
  // stacks the tasks reserve whether they touch them or not: a worker and
  // the thread its network runs on, 8 MiB each.
  const int64_t mapped = resident + n * 16 * kMiB;
  int64_t least = INT64_MAX, room = INT64_MAX;
  for (const int64_t v : {limits.physical, limits.cgroup}) {
    if (v <= 0) continue;
    least = std::min(least, v);
    room = std::min(room, v - resident);
  }
  // Address space also holds what is reserved and never touched (the
  // allocator's arenas, the libraries' mappings): half of it is taken as
  // usable.
  for (const int64_t v : {limits.data, limits.addressSpace / 2}) {
    if (v <= 0) continue;
    least = std::min(least, v);
    room = std::min(room, v - mapped);
  }
  if (least == INT64_MAX) return (int64_t{4} << 30) - resident;
  return std::max<int64_t>(room, least / 4);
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

bool isOutOfMemory(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;  // a size no allocation can meet
  } catch (const std::system_error& err) {
    // A task that cannot start: no memory for its stack.
    return err.code() == std::errc::resource_unavailable_try_again ||
           err.code() == std::errc::not_enough_memory;
  } catch (...) {
    return false;
  }
}

Error outOfMemory(const std::string& path) {
  return Errorf("%s: not enough memory to process the file", path);
}

namespace {

// The reader's part for one file when the run opens files: only the file's
// header is read here; the worker reads the rest as it processes it. A file
// whose processing cannot fit in memory at all fails here, before it is read.
job openJob(const std::string& path, const RunDeps& deps, ByteBudget& budget) {
  job j;
  j.path = path;
  Result<Opened> opened = std::unexpected(Error(""));
  try {
    opened = deps.open(path);
  } catch (...) {
    if (!isOutOfMemory(std::current_exception())) throw;
    opened = std::unexpected(outOfMemory(path));
  }
  if (!opened) {
    j.err = opened.error();
  } else if (opened->cost > deps.memoryLimit) {
    j.err = Errorf("%s: %s", path, tooLarge(opened->cost, deps.memoryLimit));
  } else {
    j.budgeted = opened->cost;
    budget.Acquire(j.budgeted);
    j.source = std::move(opened->source);
  }
  return j;
}

// The reader's part for one file when the run reads whole files.
job readJob(const std::string& path, const RunDeps& deps, ByteBudget& budget) {
  job j;
  j.path = path;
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
  return j;
}

// The reader: every listed file in order, opened or read, onto the queue of
// jobs, which it closes at the end. The queue bounds how many files wait;
// the budget bounds their bytes, so a folder of long recordings cannot fill
// memory with 2 x N of them.
void readAll(const std::vector<std::string>& paths, const RunDeps& deps, ByteBudget& budget,
             BoundedQueue<job>& jobs) {
  for (const std::string& path : paths) {
    jobs.Send(deps.open ? openJob(path, deps, budget) : readJob(path, deps, budget));
  }
  jobs.Close();
}

// One file through the worker's process; a file too large for memory fails
// alone instead of ending the run. Its bytes leave the budget once done.
result processJob(job j, const model::Model& model, const RunDeps& deps, ByteBudget& budget) {
  const std::string path = j.path;
  const int64_t budgeted = j.budgeted;
  result r;
  try {
    r = deps.process(std::move(j), model);
  } catch (...) {
    if (!isOutOfMemory(std::current_exception())) throw;
    r = result{};
    r.path = path;
    r.err = outOfMemory(path);
  }
  budget.Release(budgeted);
  return r;
}

// The workers: N tasks taking jobs until the queue is closed and empty. A
// worker with no file left helps the others with theirs through the work
// share, so the last long recordings of a run still use every core; the
// last one out stops the share and closes the queue of results.
class Workers {
 public:
  Workers(int n, const model::Model& model, const RunDeps& deps, ByteBudget& budget,
          BoundedQueue<job>& jobs, BoundedQueue<result>& results)
      : running_(n) {
    pool_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      pool_.emplace_back(
          [this, &model = model, &deps = deps, &budget = budget, &jobs = jobs, &results = results] {
            UseWorkShare use(&share_);
            while (auto j = jobs.Receive()) {
              results.Send(processJob(std::move(*j), model, deps, budget));
            }
            running_.count_down();
            share_.Help();
          });
    }
    closer_ = std::jthread([this, &results = results] {
      running_.wait();
      share_.Stop();
      results.Close();
    });
  }

  // Waits until the queue of results is closed.
  void WaitClosed() { closer_.join(); }
  // Waits for every worker to end.
  void Join() { pool_.clear(); }

 private:
  WorkShare share_;
  std::latch running_;
  std::vector<std::jthread> pool_;
  std::jthread closer_;
};

// The collector, on the caller's own task: each result's log lines, its
// annotation write, its counts and the progress line.
class Collector {
 public:
  Collector(const model::Model& model, const RunDeps& deps, RunLog& log, int64_t start,
            int64_t files)
      : deps_(deps),
        log_(log),
        dummy_(model.Dummy()),
        filter_(model.Filter()),
        progress_(start, files) {}

  void Take(const result& r) {
    if (r.err) {
      log_.Line(walk::FailedLine(r.path, *r.err));
      tally_.Failed();
    } else {
      if (r.truncated) {
        log_.Line(Format("truncated (salvaged) %s", r.path));
        // A WAV cut short says so by its size; a damaged FLAC stream is
        // read to the damage, which the user must hear of, since the audio
        // after it is lost.
        if (r.salvage && !r.salvage->Is(audio::ErrTruncatedWAV)) {
          log_.Warning(Format("%v; the audio before it is analysed, the rest is not", *r.salvage));
        }
        tally_.Truncated();
      }
      // A refusal found before detection stands for the write it foretold.
      const bool writes = !dummy_ && (r.refusal || !r.calls.empty());
      std::optional<Error> writeErr;
      if (writes) writeErr = r.refusal ? r.refusal : write(r);
      if (writeErr && writeErr->Is(dotdata::ErrAlreadyDone)) {
        log_.Line(walk::AlreadyDoneLine(r.path));
        tally_.AlreadyDone();
      } else if (writeErr) {
        log_.Line(walk::FailedLine(r.path, *writeErr));
        tally_.Failed();
      } else {
        tally_.Done(r.duration, r.labels, writes);
      }
    }
    if (deps_.tidy) {
      try {
        deps_.tidy(r.path);
      } catch (const std::bad_alloc&) {
        // What is left stays for the next run to remove.
      }
    }
    if (deps_.lockFailure) {
      if (auto warning = deps_.lockFailure()) log_.Warning(*warning);
    }
    if (auto line = progress_.After(tally_, deps_.now())) log_.Progress(*line);
  }

  std::string Summary(int64_t elapsed, int workers) const {
    return tally_.Summary(dummy_, filter_, elapsed, workers);
  }

 private:
  // The annotation write of one result; short of memory, the file fails
  // and the run goes on.
  std::optional<Error> write(const result& r) {
    try {
      return deps_.write(r, filter_);
    } catch (...) {
      if (!isOutOfMemory(std::current_exception())) throw;
      return outOfMemory(r.path);
    }
  }

  const RunDeps& deps_;
  RunLog& log_;
  const bool dummy_;
  const std::string filter_;
  Tally tally_;
  ProgressLine progress_;
};

}  // namespace

std::optional<Error> runWith(const std::string& folder, const model::Model& model, Stream& out,
                             Stream& err, const RunDeps& deps) {
  const walk::FileSystem& fs = deps.fs != nullptr ? *deps.fs : walk::SystemFS();
  if (auto type = fs.Stat(folder); !type || *type != S_IFDIR) {
    return NotAFolder(folder);
  }

  RunLog log(err);
  const walk::WarnFunc warn = [&log](std::string_view text) { log.Warning(text); };
  auto listed = walk::Walk(folder, warn, fs);
  if (!listed) return listed.error();
  const std::vector<std::string>& paths = *listed;
  // A saved log names what the run covered, so that a recording it does
  // not mention can be told to have been processed without a problem.
  if (!log.Terminal()) log.Line(walk::ListedLine(std::ssize(paths), folder));

  const int64_t start = deps.now();
  const int workers = std::max(deps.workers, 1);
  // The tasks below start with SIGINT and SIGTERM blocked, so that their
  // handler only ever runs on this task, the one that writes annotation
  // files, and never beside a write in progress.
  std::optional<StopSignalsBlocked> blocked(std::in_place);
  BoundedQueue<job> jobs(2 * static_cast<size_t>(workers));
  BoundedQueue<result> results(static_cast<size_t>(workers));
  ByteBudget budget(deps.memoryBudget);
  std::jthread reader([&] { readAll(paths, deps, budget, jobs); });
  Workers pool(workers, model, deps, budget, jobs, results);
  blocked.reset();

  Collector collector(model, deps, log, start, std::ssize(paths));
  while (auto r = results.Receive()) collector.Take(*r);
  const int64_t elapsed = deps.now() - start;
  pool.WaitClosed();
  reader.join();
  pool.Join();

  // Every file is accounted for: from here on a stop signal waits for the
  // summary and the exit status that goes with it.
  summaryStarted.store(true);
  log.Erase();
  out.Write(collector.Summary(elapsed, workers));
  return std::nullopt;
}

}  // namespace vorn::cli
