#include "features/settings.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace vorn::features {
namespace {

// The first FFT bin j whose frequency j * spacing is at least f (above f
// when strictly). The bin frequencies grow with j, so the bin is found
// directly.
int64_t firstBin(double f, double spacing, bool strictly) {
  auto reached = [&](int64_t j) {
    const double freq = static_cast<double>(j) * spacing;
    return strictly ? freq > f : freq >= f;
  };
  int64_t j = static_cast<int64_t>(std::ceil(f / spacing));
  while (j > 0 && reached(j - 1)) --j;
  while (!reached(j)) ++j;
  return j;
}

}  // namespace

std::optional<Error> Spec::Validate() const {
  if (NFFT < 4 || (NFFT & (NFFT - 1)) != 0) {
    return Errorf("features: NFFT %d is not a power of two", NFFT);
  }
  if (Hop <= 0 || StepSamples % Hop != 0) {
    return Errorf("features: Hop %d must divide %d", Hop, StepSamples);
  }
  if (Compress != "log" && Compress != "pcen") {
    return Errorf("features: unknown compress %q", Compress);
  }
  // Written so that a NaN edge fails too.
  if (!(FMin >= 0) || !(FMin < FMax) || !(FMax <= static_cast<double>(SampleRate) * 0.5)) {
    return Errorf("features: bad band %g-%g", FMin, FMax);
  }
  if (Mel <= 0 && Bins() == 0) {
    return Errorf("features: band %g-%g holds no FFT bin", FMin, FMax);
  }
  return std::nullopt;
}

Spec::binRange Spec::LinearBins() const {
  const double spacing = static_cast<double>(SampleRate) / static_cast<double>(NFFT);
  const int64_t lo = firstBin(FMin, spacing, false);
  const int64_t hi = std::min(firstBin(FMax, spacing, true) - 1, NFFT / 2);
  if (hi < lo) return {};
  return {lo, hi - lo + 1};
}

int64_t Spec::Bins() const { return Mel > 0 ? Mel : LinearBins().count; }

}  // namespace vorn::features
