// Iterative radix-2 decimation-in-time FFT. The butterflies run in a fixed
// order (stage by stage, block by block, then within the block) so the
// features are bit-identical everywhere; the twiddles are read from the
// plan's tables at a stride, never recomputed.
#include <cstddef>

#include "features/plan.h"

namespace vorn::features {

void fft(std::span<double> re, std::span<double> im, std::span<const double> cos,
         std::span<const double> sin) {
  const size_t n = re.size();
  double* r = re.data();
  double* m = im.data();
  for (size_t size = 2; size <= n; size *= 2) {
    const size_t half = size / 2;
    const size_t stride = n / size;
    for (size_t s = 0; s < n; s += size) {
      for (size_t j = 0; j < half; ++j) {
        const size_t k = j * stride;
        const size_t a = s + j;
        const size_t b = a + half;
        const double tr = cos[k] * r[b] - sin[k] * m[b];
        const double ti = sin[k] * r[b] + cos[k] * m[b];
        r[b] = r[a] - tr;
        m[b] = m[a] - ti;
        r[a] = r[a] + tr;
        m[a] = m[a] + ti;
      }
    }
  }
}

}  // namespace vorn::features
