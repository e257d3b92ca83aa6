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
#include <vector>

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

namespace {

// Adds one input channel's nine products to an output row of F bins, with
// the padding as real zeros: x points at bin -1 of the row above, rows are
// rs floats apart. The products are summed tap by tap from the first and
// the sum then added, as in the reference.
void taps9(float* __restrict acc, const float* wk, const float* __restrict x, int64_t rs,
           int64_t F) {
  const float w0 = wk[0], w1 = wk[1], w2 = wk[2], w3 = wk[3], w4 = wk[4], w5 = wk[5], w6 = wk[6],
              w7 = wk[7], w8 = wk[8];
  const float* __restrict p = x;
  const float* __restrict c = x + rs;
  const float* __restrict n = x + 2 * rs;
  for (int64_t f = 0; f < F; ++f) {
    float s = w0 * p[f];
    s = s + w1 * p[f + 1];
    s = s + w2 * p[f + 2];
    s = s + w3 * c[f];
    s = s + w4 * c[f + 1];
    s = s + w5 * c[f + 2];
    s = s + w6 * n[f];
    s = s + w7 * n[f + 1];
    s = s + w8 * n[f + 2];
    acc[f] = acc[f] + s;
  }
}

}  // namespace

void convPoolPlain(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y) {
  const int64_t pt = l.pt, pf = l.pf, Fo = pf > 0 ? F / pf : 0, Fu = Fo * pf;
  if (n <= 0 || Fo <= 0 || l.out <= 0 || pt <= 0) return;
  const bool pool = pt != 1 || pf != 1;
  // The pt convolution rows of one output channel, when they are pooled.
  std::vector<float> rows(static_cast<size_t>(pool ? pt * Fu : 0));
  for (int64_t r = 0; r < n; ++r) {
    for (int64_t o = 0; o < l.out; ++o) {
      float* dst = y.p + o * y.cs + r * y.rs;
      for (int64_t a = 0; a < pt; ++a) {
        float* acc = pool ? rows.data() + a * Fu : dst;
        std::fill(acc, acc + Fu, 0.0f);
        const float* xa = x.p + (r * pt + a) * x.rs;
        for (int64_t k = 0; k < l.in; ++k)
          taps9(acc, l.w + (o * l.in + k) * 9, xa + k * x.cs, x.rs, Fu);
        const float bo = l.b[o];
        for (int64_t f = 0; f < Fu; ++f) acc[f] = relu(acc[f] + bo);
      }
      if (!pool) continue;
      for (int64_t f = 0; f < Fo; ++f) {
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t a = 0; a < pt; ++a) {
          for (int64_t g = 0; g < pf; ++g) {
            const float v = rows[a * Fu + f * pf + g];
            m = v > m ? v : m;
          }
        }
        dst[f] = m;
      }
    }
  }
}

void packConv(const float* w, int64_t in, int64_t out, float* wp) {
  for (int64_t o0 = 0; o0 < out; o0 += 4) {
    const int64_t g = std::min<int64_t>(4, out - o0);
    float* dst = wp + o0 * in * 9;
    for (int64_t k = 0; k < in; ++k) {
      for (int64_t j = 0; j < 9; ++j) {
        for (int64_t i = 0; i < g; ++i) dst[(k * 9 + j) * g + i] = w[((o0 + i) * in + k) * 9 + j];
      }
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

void denseStepsPlain(const float* v, int64_t n, int64_t fold, const float* wt, const float* b,
                     int64_t hidden, float* h) {
  for (int64_t s = 0; s < n; ++s) densePlain(v + s * fold, fold, wt, b, hidden, h + s * hidden);
}

namespace {

struct kernelSet {
  decltype(&conv3x3Plain) conv;
  decltype(&convPoolPlain) convPool;
  decltype(&maxpoolPlain) pool;
  decltype(&densePlain) dense;
  decltype(&denseStepsPlain) denseSteps;
  const char* name;
};

constexpr kernelSet kPlain{conv3x3Plain, convPoolPlain,   maxpoolPlain,
                           densePlain,   denseStepsPlain, "plain"};
#ifdef VORN_AVX2_KERNELS
constexpr kernelSet kAvx2{conv3x3Avx2, convPoolAvx2,   maxpoolAvx2,
                          denseAvx2,   denseStepsAvx2, "avx2"};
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

void convPool(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y) {
  active().convPool(x, F, l, n, y);
}

void maxpool(const float* x, int64_t C, int64_t T, int64_t F, int64_t pt, int64_t pf, float* y) {
  active().pool(x, C, T, F, pt, pf, y);
}

void dense(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
           float* h) {
  active().dense(v, fold, wt, b, hidden, h);
}

void denseSteps(const float* v, int64_t n, int64_t fold, const float* wt, const float* b,
                int64_t hidden, float* h) {
  active().denseSteps(v, n, fold, wt, b, hidden, h);
}

}  // namespace vorn::model
