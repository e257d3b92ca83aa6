// One batch run over a folder: a reader task, N workers, a closer and the
// collector (the caller's own task), joined by two bounded queues.
#pragma once

#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/source.h"
#include "base/error.h"
#include "base/sys.h"
#include "chain/job.h"
#include "cli/stream.h"
#include "model/model.h"
#include "walk/walk.h"

namespace vorn::cli {

// The records a run passes from the reader to the workers and on to the
// collector.
using chain::job;
using chain::result;

// A file opened for processing.
struct Opened {
  std::unique_ptr<audio::ByteSource> source;
  int64_t cost = 0;  // bytes of memory its processing takes, from its header
};

// The collaborators of a run; tests replace them with doubles.
struct RunDeps {
  // Opens a file and tells what processing it will cost; its error fails
  // the file. When unset, readFile and fileSize serve instead.
  std::function<Result<Opened>(const std::string& path)> open;
  // Reads a whole file.
  std::function<Result<Buffer<uint8_t>>(const std::string& path)> readFile;
  // The size a file is expected to have, for the memory budget; 0 when unknown.
  std::function<int64_t(const std::string& path)> fileSize;
  // Turns one loaded file into its result.
  std::function<result(job, const model::Model&)> process;
  // Writes the annotation file of one result.
  std::function<std::optional<Error>(const result&, std::string_view filter)> write;
  // Tidies what earlier runs left beside one listed file (their stale
  // temporary files), whatever this run makes of the file; may be unset.
  std::function<void(const std::string& path)> tidy;
  // The warning, given once, that a folder could not be locked for the
  // annotation writes (datafile::LockFailure); may be unset.
  std::function<std::optional<std::string>()> lockFailure;
  // A monotonic clock in nanoseconds.
  std::function<int64_t()> now;
  // The number of workers, at least 1.
  int workers = 1;
  // Bytes of processing cost (or, without open, of file contents) that may
  // be in flight at once (see memoryBudget); a single larger file still
  // runs alone.
  int64_t memoryBudget = INT64_MAX;
  // Bytes the process may use at all (see memoryLimit): a file whose cost
  // is larger fails alone, before it is read.
  int64_t memoryLimit = INT64_MAX;
  const walk::FileSystem* fs = nullptr;  // the real file system when null
};

// The collaborators of a real run: the file system, process, dotdata::Write,
// the steady clock and one worker per processor the process may use.
RunDeps defaultDeps(const model::Model& model);

// Performs one batch run. Returns an error only when the folder cannot be
// used or the walk fails at the folder itself.
std::optional<Error> run(const std::string& folder, const model::Model& model, Stream& out,
                         Stream& err);
std::optional<Error> runWith(const std::string& folder, const model::Model& model, Stream& out,
                             Stream& err, const RunDeps& deps);

// True once a run has begun to print its summary: the run is complete from
// then on, and a stop signal that arrives is no reason to report otherwise.
// Async-signal-safe.
bool SummaryStarted();

// The memory the process may use: the smallest of physical memory, its
// cgroup's limit and its RLIMIT_AS and RLIMIT_DATA limits, less what the
// program itself holds besides the files in flight (the model, the
// workers' stacks and scratch).
int64_t memoryLimit(const MemoryLimits& limits, int workers);
// The budget of processing cost in flight: half the memory limit, so that
// allocator slack and the page cache of the files being read fit beside it.
int64_t memoryBudget(int64_t limit);

// Whether an exception that ended a file's work is a lack of memory: a
// failed allocation, or a task that could not start.
bool isOutOfMemory(std::exception_ptr e);
// "<path>: not enough memory to process the file".
Error outOfMemory(const std::string& path);

// "needs about N MiB of memory, M MiB available" for a file that cannot fit.
std::string tooLarge(int64_t cost, int64_t limit);

// The size of a regular file, 0 when it cannot be had.
int64_t fileSize(const std::string& path);

}  // namespace vorn::cli
