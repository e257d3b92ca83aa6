// The plain fast kernels, written so the compiler vectorises them across
// bins (convolution) or units (dense layer) while every output keeps the
// order of operations of the reference kernels; and the choice between
// them and the AVX2 kernels.
//
// The convolution leaves out the products with padding instead of adding
// zeros. That changes at most the sign of a zero partial sum: the running
// total over channels starts at +0, and +0 + -0 is +0, so the totals, and
// everything after them, are the same bits as the reference's.
#include "model/kernels.h"

#include <algorithm>
#include <atomic>
#include <limits>

namespace vorn::model {
namespace {

// The nine taps of one channel at bin f, in tap order, for the rows and
// neighbour bins that exist: P and N say whether the previous and next
// frame exist, L and R whether the lower and upper neighbour bin do.
template <bool P, bool N, bool L, bool R>
inline float taps(const float* w, const float* __restrict p, const float* __restrict c,
                  const float* __restrict n, int64_t f) {
  float s = 0.0f;
  bool started = false;
  const auto add = [&](float v) {
    s = started ? s + v : v;
    started = true;
  };
  if constexpr (P) {
    if constexpr (L) add(w[0] * p[f - 1]);
    add(w[1] * p[f]);
    if constexpr (R) add(w[2] * p[f + 1]);
  }
  if constexpr (L) add(w[3] * c[f - 1]);
  add(w[4] * c[f]);
  if constexpr (R) add(w[5] * c[f + 1]);
  if constexpr (N) {
    if constexpr (L) add(w[6] * n[f - 1]);
    add(w[7] * n[f]);
    if constexpr (R) add(w[8] * n[f + 1]);
  }
  return s;
}

template <bool P, bool N>
void row3T(float* __restrict acc, const float* wp, const float* __restrict p,
           const float* __restrict c, const float* __restrict n, int64_t F) {
  float w[9];
  std::copy(wp, wp + 9, w);
  if (F == 1) {
    acc[0] = acc[0] + taps<P, N, false, false>(w, p, c, n, 0);
    return;
  }
  acc[0] = acc[0] + taps<P, N, false, true>(w, p, c, n, 0);
  for (int64_t f = 1; f < F - 1; ++f) acc[f] = acc[f] + taps<P, N, true, true>(w, p, c, n, f);
  acc[F - 1] = acc[F - 1] + taps<P, N, true, false>(w, p, c, n, F - 1);
}

}  // namespace

void row3(float* acc, const float* w, const float* prev, const float* cur, const float* next,
          int64_t F) {
  if (F <= 0) return;
  if (prev && next) {
    row3T<true, true>(acc, w, prev, cur, next, F);
  } else if (prev) {
    row3T<true, false>(acc, w, prev, cur, next, F);
  } else if (next) {
    row3T<false, true>(acc, w, prev, cur, next, F);
  } else {
    row3T<false, false>(acc, w, prev, cur, next, F);
  }
}

void conv3x3Plain(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
                  int64_t out, float* y) {
  // Time outermost: the three input rows of every channel stay in cache
  // while all output channels use them.
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t o = 0; o < out; ++o) {
      float* acc = y + (o * T + t) * F;
      std::fill(acc, acc + F, 0.0f);
      for (int64_t k = 0; k < in; ++k) {
        const float* cur = x + (k * T + t) * F;
        row3(acc, w + (o * in + k) * 9, t > 0 ? cur - F : nullptr, cur,
             t + 1 < T ? cur + F : nullptr, F);
      }
      const float bo = b[o];
      for (int64_t f = 0; f < F; ++f) acc[f] = relu(acc[f] + bo);
    }
  }
}

void maxpoolPlain(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf,
                  float* y) {
  const int64_t To = T / pt, Fo = F / pf;
  for (int64_t c = 0; c < C; ++c) {
    for (int64_t t = 0; t < To; ++t) {
      float* row = y + (c * To + t) * Fo;
      std::fill(row, row + Fo, -std::numeric_limits<float>::infinity());
      for (int64_t a = 0; a < pt; ++a) {
        const float* src = x + (c * T + t * pt + a) * F;
        for (int64_t f = 0; f < Fo; ++f) {
          for (int64_t g = 0; g < pf; ++g) {
            const float v = src[f * pf + g];
            row[f] = v > row[f] ? v : row[f];
          }
        }
      }
    }
  }
}

void densePlain(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
                float* h) {
  std::copy(b, b + hidden, h);
  for (int64_t i = 0; i < fold; ++i) {
    const float vi = v[i];
    const float* __restrict wi = wt + i * hidden;
    float* __restrict hh = h;
    for (int64_t u = 0; u < hidden; ++u) hh[u] = hh[u] + vi * wi[u];
  }
  for (int64_t u = 0; u < hidden; ++u) h[u] = relu(h[u]);
}

namespace {

struct kernelSet {
  decltype(&conv3x3Plain) conv;
  decltype(&maxpoolPlain) pool;
  decltype(&densePlain) dense;
  const char* name;
};

constexpr kernelSet kPlain{conv3x3Plain, maxpoolPlain, densePlain, "plain"};
#ifdef VORN_AVX2_KERNELS
constexpr kernelSet kAvx2{conv3x3Avx2, maxpoolAvx2, denseAvx2, "avx2"};
#endif

// The processor's set, decided once. __builtin_cpu_supports also checks
// that the operating system saves the AVX registers.
const kernelSet& detected() {
#ifdef VORN_AVX2_KERNELS
  static const kernelSet& set = []() -> const kernelSet& {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? kAvx2 : kPlain;
  }();
  return set;
#else
  return kPlain;
#endif
}

std::atomic<bool> plainForced{false};

const kernelSet& active() {
  return plainForced.load(std::memory_order_relaxed) ? kPlain : detected();
}

}  // namespace

bool Avx2Kernels() { return &detected() != &kPlain; }

const char* KernelPath() { return active().name; }

void ForcePlainKernels(bool plain) { plainForced.store(plain, std::memory_order_relaxed); }

void conv3x3(const float* x, int64_t in, int64_t T, int64_t F, const float* w, const float* b,
             int64_t out, float* y) {
  active().conv(x, in, T, F, w, b, out, y);
}

void maxpool(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf, float* y) {
  active().pool(x, C, T, F, pt, pf, y);
}

void dense(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
           float* h) {
  active().dense(v, fold, wt, b, hidden, h);
}

}  // namespace vorn::model
