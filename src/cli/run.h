// One batch run over a folder: a reader task, N workers, a closer and the
// collector (the caller's own task), joined by two bounded queues.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/job.h"
#include "cli/stream.h"
#include "cli/walk.h"
#include "model/model.h"

namespace vorn::cli {

// The collaborators of a run; tests replace them with doubles.
struct RunDeps {
  // Reads a whole file.
  std::function<Result<Buffer<uint8_t>>(const std::string& path)> readFile;
  // The size a file is expected to have, for the memory budget; 0 when unknown.
  std::function<int64_t(const std::string& path)> fileSize;
  // Turns one loaded file into its result.
  std::function<result(job, const model::Model&)> process;
  // Writes the annotation file of one result.
  std::function<std::optional<Error>(const result&, std::string_view filter)> write;
  // A monotonic clock in nanoseconds.
  std::function<int64_t()> now;
  // The number of workers, at least 1.
  int workers = 1;
  // Bytes of file contents that may be in memory at once, read but not yet
  // processed (see memoryBudget); a single larger file still runs alone.
  int64_t memoryBudget = INT64_MAX;
  const WalkFS* fs = nullptr;  // the real file system when null
};

// The collaborators of a real run: the file system, process, dotdata::Write,
// the steady clock and one worker per processor the process may use.
RunDeps defaultDeps();

// Performs one batch run. Returns an error only when the folder cannot be
// used or the walk fails at the folder itself.
std::optional<Error> run(const std::string& folder, const model::Model& model, Stream& out,
                         Stream& err);
std::optional<Error> runWith(const std::string& folder, const model::Model& model, Stream& out,
                             Stream& err, const RunDeps& deps);

// The default budget for file contents in flight: an eighth of physical
// memory, at least 1 GiB. Processing a file takes up to about five times its
// size, so this keeps a run of long recordings well inside memory.
int64_t memoryBudget();

// The size of a regular file, 0 when it cannot be had.
int64_t fileSize(const std::string& path);

// The summary's key for a label: "Species" or "Species/CallType".
std::string labelKey(const dotdata::Label& label);

}  // namespace vorn::cli
