// The resampler's inner product. Its order of operations is fixed, so every
// output sample is bit-identical on every machine: four partial sums take the
// positions 0, 1, 2, 3 of each group of four, the leftover positions go one by
// one into the first, and the sums are joined as (s0 + s1) + (s2 + s3). The
// four sums are independent lanes, so the compiler can keep them in one
// 4-wide vector register without changing any result.
#include <cstddef>

#include "resample/internal.h"

namespace vorn::resample {

float dot(std::span<const float> taps, std::span<const float> samples) {
  const size_t n = taps.size();
  const float* a = taps.data();
  const float* b = samples.data();
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    s0 += a[q] * b[q];
    s1 += a[q + 1] * b[q + 1];
    s2 += a[q + 2] * b[q + 2];
    s3 += a[q + 3] * b[q + 3];
  }
  for (; q < n; ++q) s0 += a[q] * b[q];
  return (s0 + s1) + (s2 + s3);
}

namespace {
// Four floats added lane by lane, as the four partial sums are.
typedef float quad __attribute__((vector_size(4 * sizeof(float))));

quad load(const float* p) {
  quad v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

void dot4(const float* const taps[4], const float* const samples[4], size_t n, float out[4]) {
  // Each output's sum on its own is a chain of dependent additions; four
  // outputs side by side keep the adder busy while each keeps dot's order.
  quad s[4] = {};
  size_t q = 0;
  for (; q + 4 <= n; q += 4) {
    for (int k = 0; k < 4; ++k) s[k] += load(taps[k] + q) * load(samples[k] + q);
  }
  for (int k = 0; k < 4; ++k) {
    float s0 = s[k][0];
    for (size_t r = q; r < n; ++r) s0 += taps[k][r] * samples[k][r];
    out[k] = (s0 + s[k][1]) + (s[k][2] + s[k][3]);
  }
}

}  // namespace vorn::resample
