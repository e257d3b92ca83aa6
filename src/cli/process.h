// The chain every worker runs for one file: decode, front end, scoring,
// detection, clustering and labelling.
#pragma once

#include <cstdint>
#include <vector>

#include "cli/job.h"
#include "model/model.h"

namespace vorn::cli {

// The window length in seconds that clustering and labelling assume.
inline constexpr double kWindowSeconds = 5.0;

// Never fails in itself: every failure is returned in the result's err. A
// file whose annotation file already holds this detector's filter is not
// detected at all: the result carries the refusal instead.
result process(job j, const model::Model& model);

// The chain's intermediate values besides the result, for inspection tools.
struct Analysis {
  result r;
  std::vector<int64_t> starts;       // window starts in samples at 8000 Hz
  std::vector<model::Triple> probs;  // one per window
};

// process, keeping the window starts and probabilities; skipRefused
// selects the early refusal check.
Analysis analyse(job j, const model::Model& model, bool skipRefused);

}  // namespace vorn::cli
