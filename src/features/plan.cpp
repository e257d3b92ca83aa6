// newPlan: the tables one Compute call works from.
#include "features/plan.h"

#include <bit>
#include <cmath>
#include <numbers>

namespace vorn::features {

plan newPlan(const Spec& spec) {
  const int64_t n = spec.NFFT;
  const double nd = static_cast<double>(n);
  plan p;
  p.spec = spec;

  // Periodic Hann window (denominator n), not normalised.
  p.win.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    p.win[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / nd);
  }

  p.cos.resize(static_cast<size_t>(n / 2));
  p.sin.resize(static_cast<size_t>(n / 2));
  for (int64_t k = 0; k < n / 2; ++k) {
    const double angle = -2 * std::numbers::pi * static_cast<double>(k) / nd;
    p.cos[k] = std::cos(angle);
    p.sin[k] = std::sin(angle);
  }

  const int bits = std::countr_zero(static_cast<uint64_t>(n));
  p.rev.resize(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j) {
    int64_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((j >> b) & 1) << (bits - 1 - b);
    p.rev[j] = r;
  }

  if (spec.Mel > 0) {
    p.bins = spec.Mel;
    p.filts = melFilters(spec);
    return p;
  }
  // Linear mode: every bin whose frequency lies in [FMin, FMax].
  const Spec::binRange band = spec.LinearBins();
  p.lo = band.lo;
  p.bins = band.count;
  return p;
}

}  // namespace vorn::features
