#include "features/spec.h"

#include "base/format.h"

namespace vorn::features {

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
  return std::nullopt;
}

}  // namespace vorn::features
