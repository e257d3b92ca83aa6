// Whole outputs of a filter with one phase (up = 1: 16, 24, 32, 48 and
// 96 kHz), eight side by side in one AVX2 register. Output m is the dot
// product of the phase with x[first + down * m ..], so eight neighbouring
// outputs read the input at a stride of down; split into its down
// interleaved phases, that input becomes eight contiguous floats per tap,
// and one broadcast tap times one vector load serves eight outputs. Each
// lane keeps dot's order: tap t goes into partial sum t % 4 (the taps past
// the last whole group of four into partial 0), in increasing t, and the
// partials are added as (s0 + s1) + (s2 + s3). Built with -mavx2 only (no
// fused multiply-add); used only where the processor has AVX2.
//
// Everything here is in namespace avx2 and nothing comes from inline code
// of other headers: no copy compiled for AVX2 may stand in for one the
// plain code calls.
#if defined(__FMA__)
#error "decimate_avx2.cpp must be built without FMA: a fused multiply-add changes results"
#endif

#include "resample/decimate_avx2.h"

namespace vorn::resample::avx2 {
namespace {

typedef float oct __attribute__((vector_size(8 * sizeof(float))));

// Eight floats from p, which need not be aligned.
inline oct load(const float* p) {
  oct v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void decimate(const float* taps, int64_t nj, int64_t down, const float* x, int64_t n, int64_t first,
              int64_t count, int64_t len, float* ph, int64_t* off, float* out) {
  const int64_t whole4 = nj - nj % 4;
  // x[first + down * m + t] = ph[t % down][m + t / down], where
  // ph[r][m] = x[first + down * m + r].
  for (int64_t r = 0; r < down; ++r) {
    float* dst = ph + r * len;
    for (int64_t m = 0; m < len; ++m) {
      const int64_t at = first + down * m + r;
      // Entries past the end are never read by a whole output.
      dst[m] = at < n ? x[at] : 0.0f;
    }
  }
  // Where tap t's inputs start in ph.
  for (int64_t t = 0; t < nj; ++t) off[t] = (t % down) * len + t / down;
  for (int64_t g = 0; g < count; g += 8) {
    oct p0 = {}, p1 = {}, p2 = {}, p3 = {};
    int64_t t = 0;
    for (; t < whole4; t += 4) {
      p0 = p0 + taps[t] * load(ph + off[t] + g);
      p1 = p1 + taps[t + 1] * load(ph + off[t + 1] + g);
      p2 = p2 + taps[t + 2] * load(ph + off[t + 2] + g);
      p3 = p3 + taps[t + 3] * load(ph + off[t + 3] + g);
    }
    for (; t < nj; ++t) p0 = p0 + taps[t] * load(ph + off[t] + g);
    const oct sum = (p0 + p1) + (p2 + p3);
    __builtin_memcpy(out + g, &sum, sizeof sum);
  }
}

}  // namespace vorn::resample::avx2
