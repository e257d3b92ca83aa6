#include "calls/calls.h"

#include <algorithm>
#include <cmath>

namespace vorn::calls {

std::vector<Call> Cluster(std::span<const double> times, int64_t gapMultiplier,
                          int64_t minDetections, double windowLength) {
  std::vector<double> sorted(times.begin(), times.end());
  // NaNs (which no window start produces) sort last, so the order stays a
  // strict weak order and the sort well defined.
  std::ranges::sort(sorted,
                    [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); });
  const double gap = static_cast<double>(gapMultiplier) * windowLength;

  std::vector<Call> calls;
  const auto close = [&](size_t begin, size_t end) {
    const auto n = static_cast<int64_t>(end - begin);
    if (n > minDetections) calls.push_back({sorted[begin], sorted[end - 1] + windowLength, n});
  };
  size_t start = 0;
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (!(sorted[i] - sorted[i - 1] <= gap)) {
      close(start, i);
      start = i;
    }
  }
  if (!sorted.empty()) close(start, sorted.size());
  return calls;
}

}  // namespace vorn::calls
