// The real collaborators of a run, kept apart from runWith so that tests of
// the driver link without the processing chain.
#include <chrono>

#include "audio/header.h"
#include "base/files.h"
#include "base/sys.h"
#include "chain/chain.h"
#include "cli/run.h"
#include "datafile/lock.h"
#include "dotdata/dotdata.h"

namespace vorn::cli {

RunDeps defaultDeps(const model::Model& model) {
  RunDeps deps;
  deps.readFile = ReadFile;
  deps.fileSize = fileSize;
  // The file's first bytes decide what it is before anything else of it is
  // read, and its header what processing it will cost.
  deps.open = [&model](const std::string& path) -> Result<Opened> {
    Result<audio::FileSource> file = audio::FileSource::Open(path);
    if (!file) return std::unexpected(file.error());
    Result<audio::Header> header = audio::ProbeHeader(*file, path);
    if (!header) return std::unexpected(header.error());
    Opened o;
    o.cost = chain::ProcessingCost(*header, model, static_cast<int64_t>(file->Size()),
                                   chain::BlockSizesFor(NumCPU()));
    o.source = std::make_unique<audio::FileSource>(std::move(*file));
    return o;
  };
  deps.workers = NumCPU();
  deps.memoryLimit = memoryLimit(ReadMemoryLimits(), deps.workers);
  deps.memoryBudget = memoryBudget(deps.memoryLimit);
  // The chain, with the rerun shortcut: a file already finished is refused
  // before its samples are read.
  deps.process = [](job j, const model::Model& m) {
    return chain::analyse(std::move(j), m, chain::CheckRerun(m)).r;
  };
  deps.write = [](const result& r, std::string_view filter) {
    return dotdata::Write(r.path, r.calls, r.labels, r.rate, r.duration, filter);
  };
  deps.tidy = [](const std::string& path) { dotdata::RemoveStale(path); };
  deps.lockFailure = datafile::LockFailure;
  deps.now = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  return deps;
}

std::optional<Error> run(const std::string& folder, const model::Model& model, Stream& out,
                         Stream& err) {
  return runWith(folder, model, out, err, defaultDeps(model));
}

}  // namespace vorn::cli
