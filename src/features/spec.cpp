#include "features/spec.h"

#include <cmath>

#include "base/format.h"

namespace vorn::features {
namespace {

// Whether some FFT bin j in 0 .. NFFT / 2 has FMin <= j * spacing <= FMax,
// for a spec that passed the other checks. The bin frequencies grow with j,
// so it is enough to find the first bin at or above FMin; found directly,
// not by a scan, since NFFT has no upper bound.
bool holdsBin(const Spec& s) {
  const double spacing = static_cast<double>(s.SampleRate) / static_cast<double>(s.NFFT);
  auto freq = [spacing](int64_t j) { return static_cast<double>(j) * spacing; };
  int64_t j = static_cast<int64_t>(std::ceil(s.FMin / spacing));
  while (j > 0 && freq(j - 1) >= s.FMin) --j;
  while (freq(j) < s.FMin) ++j;
  return j <= s.NFFT / 2 && freq(j) <= s.FMax;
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
  if (Mel <= 0 && !holdsBin(*this)) {
    return Errorf("features: band %g-%g holds no FFT bin", FMin, FMax);
  }
  return std::nullopt;
}

}  // namespace vorn::features
