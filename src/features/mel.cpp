// The HTK mel scale and the triangular mel filter bank.
#include <cmath>

#include "features/plan.h"

namespace vorn::features {

double hz2mel(double hz) { return 2595 * (std::log(1 + hz / 700) * 0.4342944819032518); }

double mel2hz(double mel) { return 700 * (std::pow(10.0, mel / 2595) - 1); }

std::vector<filt> melFilters(const Spec& spec) {
  const int64_t bands = spec.Mel;
  const int64_t top = spec.NFFT / 2;
  const double spacing = static_cast<double>(spec.SampleRate) / static_cast<double>(spec.NFFT);
  const double mLo = hz2mel(spec.FMin);
  const double mHi = hz2mel(spec.FMax);
  std::vector<double> edge(static_cast<size_t>(bands + 2));
  for (int64_t k = 0; k < bands + 2; ++k) {
    edge[k] = mel2hz(mLo + static_cast<double>(k) * (mHi - mLo) / static_cast<double>(bands + 1));
  }
  std::vector<filt> filts(static_cast<size_t>(bands));
  for (int64_t j = 0; j < bands; ++j) {
    const double left = edge[j], centre = edge[j + 1], right = edge[j + 2];
    // Open at the left edge, closed at the centre, peaking at 1 there.
    auto weight = [&](int64_t p) {
      const double a = static_cast<double>(p) * spacing;
      if (left < a && a <= centre) return (a - left) / (centre - left);
      if (centre < a && a < right) return (right - a) / (right - centre);
      return 0.0;
    };
    int64_t first = -1, last = -1;
    for (int64_t p = 0; p <= top; ++p) {
      if (weight(p) > 0) {
        if (first < 0) first = p;
        last = p;
      }
    }
    if (first < 0) continue;  // no bin inside the triangle: lo 0, no weights
    filt& f = filts[j];
    f.lo = first;
    for (int64_t p = first; p <= last; ++p) f.w.push_back(static_cast<float>(weight(p)));
  }
  return filts;
}

}  // namespace vorn::features
