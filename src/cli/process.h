// The chain every worker runs for one file: decode, front end, scoring,
// detection, clustering and labelling.
#pragma once

#include "cli/job.h"
#include "model/model.h"

namespace vorn::cli {

// The window length in seconds that clustering and labelling assume.
inline constexpr double kWindowSeconds = 5.0;

// Never fails in itself: every failure is returned in the result's err.
result process(job j, const model::Model& model);

}  // namespace vorn::cli
