// Grouping the detection times of one file into calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "calls/call.h"

namespace vorn::calls {

// Sorts a copy of the detection times (seconds), splits it where two
// neighbours are more than gapMultiplier window lengths apart, and keeps the
// groups of more than minDetections detections, in time order.
std::vector<Call> Cluster(std::span<const double> times, int64_t gapMultiplier,
                          int64_t minDetections, double windowLength);

}  // namespace vorn::calls
