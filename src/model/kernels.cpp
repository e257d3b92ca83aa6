// The plain fast kernels, written so the compiler vectorises them across
// bins (convolution) or units (dense layer) while every output keeps the
// order of operations of the reference kernels; and the choice between
// them and the AVX2 kernels.
#include "model/kernels.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/cpu.h"

namespace vorn::model {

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
  decltype(&convPoolPlain) convPool;
  decltype(&densePlain) dense;
  decltype(&denseStepsPlain) denseSteps;
  const char* name;
};

constexpr kernelSet kPlain{convPoolPlain, densePlain, denseStepsPlain, "plain"};
#ifdef VORN_AVX2
constexpr kernelSet kAvx2{avx2::convPool, avx2::dense, avx2::denseSteps, "avx2"};
#endif

const kernelSet& active() {
#ifdef VORN_AVX2
  if (cpu::UseAvx2()) return kAvx2;
#endif
  return kPlain;
}

}  // namespace

bool Avx2Kernels() {
#ifdef VORN_AVX2
  return cpu::HasAvx2();
#else
  return false;
#endif
}

const char* KernelPath() { return active().name; }

void convPool(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y) {
  active().convPool(x, F, l, n, y);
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
