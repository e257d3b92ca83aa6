// The real collaborators of a run, kept apart from runWith so that tests of
// the driver link without the processing chain.
#include <chrono>

#include "base/files.h"
#include "base/sys.h"
#include "cli/process.h"
#include "cli/run.h"
#include "dotdata/dotdata.h"

namespace vorn::cli {

RunDeps defaultDeps() {
  RunDeps deps;
  deps.readFile = ReadFile;
  deps.fileSize = fileSize;
  deps.memoryBudget = memoryBudget();
  deps.process = process;
  deps.write = [](const result& r, std::string_view filter) {
    return dotdata::Write(r.path, r.calls, r.labels, r.rate, r.duration, filter);
  };
  deps.now = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
  };
  deps.workers = NumCPU();
  return deps;
}

std::optional<Error> run(const std::string& folder, const model::Model& model, Stream& out,
                         Stream& err) {
  return runWith(folder, model, out, err, defaultDeps());
}

}  // namespace vorn::cli
