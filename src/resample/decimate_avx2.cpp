// Whole outputs of a filter with one phase (up = 1: 16, 24, 32, 48 and
// 96 kHz), eight side by side in one AVX2 register. Output i is the dot
// product of the phase with x[down * i + k0 ..], so eight neighbouring
// outputs read the input at a stride of down; split into its down
// interleaved phases, that input becomes eight contiguous floats per tap,
// and one broadcast tap times one vector load serves eight outputs. Each
// lane keeps dot's order: tap t goes into partial sum t % 4 (the taps past
// the last whole group of four into partial 0), in increasing t, and the
// partials are added as (s0 + s1) + (s2 + s3). Built with -mavx2 only (no
// fused multiply-add); used only where the processor has AVX2.
#if defined(__FMA__)
#error "decimate_avx2.cpp must be built without FMA: a fused multiply-add changes results"
#endif

#include <algorithm>
#include <span>
#include <vector>

#include "resample/internal.h"

namespace vorn::resample {
namespace {

typedef float oct __attribute__((vector_size(8 * sizeof(float))));

// Eight floats from p, which need not be aligned.
inline oct load(const float* p) {
  oct v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Outputs per pass over the de-interleaved input: small enough that the
// down phases stay in the first cache levels.
constexpr int64_t kSpan = 4096;

}  // namespace

int64_t decimateWholeAvx2(const filter& f, std::span<const float> x, int64_t a, int64_t z,
                          float* out) {
  z = a + (z - a) / 8 * 8;
  const int64_t down = f.down, nj = f.nj, whole4 = nj - nj % 4;
  const float* taps = f.phase(0).data();
  // For the outputs from s: x[first(s + m) + t] = ph[t % down][m + t / down],
  // where ph[r][m] = x[first(s) + down * m + r].
  const int64_t reach = (nj - 1) / down + 1;  // phase entries beyond the outputs' own
  std::vector<float> ph;
  std::vector<int64_t> offs(static_cast<size_t>(nj));
  int64_t* off = offs.data();
  for (int64_t s = a; s < z; s += kSpan) {
    const int64_t e = std::min(z, s + kSpan), count = e - s, len = count + reach;
    const int64_t base = down * (s + f.preRemove) - f.prePad - nj + 1;
    ph.resize(static_cast<size_t>(down * len));
    for (int64_t r = 0; r < down; ++r) {
      float* dst = ph.data() + r * len;
      for (int64_t m = 0; m < len; ++m) {
        const int64_t at = base + down * m + r;
        // Entries past the end are never read by a whole output.
        dst[m] = at < static_cast<int64_t>(x.size()) ? x[static_cast<size_t>(at)] : 0.0f;
      }
    }
    // Where tap t's inputs start in ph.
    for (int64_t t = 0; t < nj; ++t) off[static_cast<size_t>(t)] = (t % down) * len + t / down;
    const float* q = ph.data();
    for (int64_t g = 0; g < count; g += 8) {
      oct p0 = {}, p1 = {}, p2 = {}, p3 = {};
      int64_t t = 0;
      for (; t < whole4; t += 4) {
        p0 = p0 + taps[t] * load(q + off[t] + g);
        p1 = p1 + taps[t + 1] * load(q + off[t + 1] + g);
        p2 = p2 + taps[t + 2] * load(q + off[t + 2] + g);
        p3 = p3 + taps[t + 3] * load(q + off[t + 3] + g);
      }
      for (; t < nj; ++t) p0 = p0 + taps[t] * load(q + off[t] + g);
      const oct sum = (p0 + p1) + (p2 + p3);
      __builtin_memcpy(out + s + g, &sum, sizeof sum);
    }
  }
  return z;
}

}  // namespace vorn::resample
