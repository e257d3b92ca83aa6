// The AVX2 kernels: eight lanes of 32-bit floats, separate multiply and
// add (this file is built with -mavx2 alone, and contraction is off, so no
// fused multiply-add can appear). Every output keeps the order of
// operations of the reference kernels; only independent outputs share a
// register.
//
// Everything here is in namespace avx2, and this file uses no inline
// functions or templates from other headers: a copy compiled here with
// AVX2 could be the one the linker keeps for the whole program, and the
// plain path must run on processors without AVX2.
#include <immintrin.h>

#include <new>

#include "model/kernels.h"

#if defined(__FMA__)
#error "kernels_avx2.cpp must be built without fused multiply-add"
#endif

namespace vorn::model::avx2 {
namespace {

// A float buffer that frees itself.
struct buffer {
  float* p;
  explicit buffer(int64_t n)
      : p(static_cast<float*>(
            ::operator new[](static_cast<size_t>(n) * sizeof(float), std::align_val_t{64}))) {}
  ~buffer() { ::operator delete[](p, std::align_val_t{64}); }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
};

// The convolution works on a copy of its input with the padding written
// out as real zeros (a row above and below every channel, a bin on either
// side of every row), so every output, edges included, is the same
// sequence of operations as in the reference: no edge tests, no products
// left out. A block computes eight bins (one register) of V rows for O
// output channels. For each input channel and each tap (a, g) in order, it
// loads V input vectors and broadcasts O weights, so each loaded vector
// serves O outputs and each weight V rows.

// One input channel of a block: c[o][v], the channel's nine products
// summed from the first, tap by tap in order, is added to s[o][v]. x points
// at the lower neighbour of the block's first bin in the padded row above
// its first row; rows are rs floats apart. w holds the channel's weights as
// [tap][o].
template <int O, int V>
inline void channel(__m256 (&s)[O][V], const float* x, int64_t rs, const float* w) {
  __m256 c[O][V] = {};  // every entry is set by the first tap; the braces quiet GCC
  for (int a = 0; a < 3; ++a) {
    for (int g = 0; g < 3; ++g) {
      __m256 xv[V];
      for (int v = 0; v < V; ++v) xv[v] = _mm256_loadu_ps(x + (v + a) * rs + g);
      for (int o = 0; o < O; ++o) {
        const __m256 wv = _mm256_broadcast_ss(w + (a * 3 + g) * O + o);
        for (int v = 0; v < V; ++v) {
          const __m256 p = _mm256_mul_ps(wv, xv[v]);
          c[o][v] = a == 0 && g == 0 ? p : _mm256_add_ps(c[o][v], p);
        }
      }
    }
  }
  for (int o = 0; o < O; ++o) {
    for (int v = 0; v < V; ++v) s[o][v] = _mm256_add_ps(s[o][v], c[o][v]);
  }
}

// The sums over all input channels, from +0 and in order, for a block of
// any size, written in intrinsics.
template <int O, int V>
void sums(__m256 (&s)[O][V], const float* x, int64_t rs, int64_t xk, int64_t in, const float* w) {
  for (int o = 0; o < O; ++o) {
    for (int v = 0; v < V; ++v) s[o][v] = _mm256_setzero_ps();
  }
  for (int64_t k = 0; k < in; ++k, x += xk, w += 9 * O) channel<O, V>(s, x, rs, w);
}

// The same for four output channels and two rows, the block that carries
// nearly all the work, written out in assembly: from the intrinsics, GCC 12
// hoists the weight broadcasts of a whole channel and spills registers, and
// the block ran at about 40 GFLOP/s where this runs at about 60.
//
// The eight sums c (ymm0-7, c[o][v] in ymm 2o + v) live in registers, the
// running totals s in memory; ymm8-9 hold the two rows' input vectors,
// ymm10 the broadcast weight, ymm11 each product. Every multiply is
// weight times input and every add is running value plus new term, as in
// the reference.
// clang-format off
#define VORN_FIRST(X, C) "vmulps %%ymm" X ", %%ymm10, %%ymm" C "\n\t"
#define VORN_NEXT(X, C)                          \
  "vmulps %%ymm" X ", %%ymm10, %%ymm11\n\t"      \
  "vaddps %%ymm11, %%ymm" C ", %%ymm" C "\n\t"
// Tap with bin offset G4 (bytes) on rows RA and RB, weights at W (bytes).
#define VORN_TAP(OP, G4, RA, RB, W)                                 \
  "vmovups " G4 RA ", %%ymm8\n\t"                                    \
  "vmovups " G4 RB ", %%ymm9\n\t"                                    \
  "vbroadcastss " W "+0(%[w]), %%ymm10\n\t" OP("8", "0") OP("9", "1")  \
  "vbroadcastss " W "+4(%[w]), %%ymm10\n\t" OP("8", "2") OP("9", "3")  \
  "vbroadcastss " W "+8(%[w]), %%ymm10\n\t" OP("8", "4") OP("9", "5")  \
  "vbroadcastss " W "+12(%[w]), %%ymm10\n\t" OP("8", "6") OP("9", "7")
#define VORN_ROW0 "(%[x])"
#define VORN_ROW1 "(%[x],%[r],1)"
#define VORN_ROW2 "(%[x],%[r],2)"
#define VORN_ROW3 "(%[x],%[r3],1)"
// s[i] = s[i] + c[i]
#define VORN_TOTAL(I, S)                          \
  "vmovaps " S "(%[s]), %%ymm11\n\t"             \
  "vaddps %%ymm" I ", %%ymm11, %%ymm11\n\t"      \
  "vmovaps %%ymm11, " S "(%[s])\n\t"

void sums42(__m256 (&s)[4][2], const float* x, int64_t rs, int64_t xk, int64_t in,
            const float* w) {
  for (int o = 0; o < 4; ++o) s[o][0] = s[o][1] = _mm256_setzero_ps();
  if (in <= 0) return;
  const int64_t r = rs * 4, r3 = 3 * r, xkb = xk * 4;
  asm volatile(
      "1:\n\t"
      VORN_TAP(VORN_FIRST, "0", VORN_ROW0, VORN_ROW1, "0")
      VORN_TAP(VORN_NEXT, "4", VORN_ROW0, VORN_ROW1, "16")
      VORN_TAP(VORN_NEXT, "8", VORN_ROW0, VORN_ROW1, "32")
      VORN_TAP(VORN_NEXT, "0", VORN_ROW1, VORN_ROW2, "48")
      VORN_TAP(VORN_NEXT, "4", VORN_ROW1, VORN_ROW2, "64")
      VORN_TAP(VORN_NEXT, "8", VORN_ROW1, VORN_ROW2, "80")
      VORN_TAP(VORN_NEXT, "0", VORN_ROW2, VORN_ROW3, "96")
      VORN_TAP(VORN_NEXT, "4", VORN_ROW2, VORN_ROW3, "112")
      VORN_TAP(VORN_NEXT, "8", VORN_ROW2, VORN_ROW3, "128")
      VORN_TOTAL("0", "0") VORN_TOTAL("1", "32") VORN_TOTAL("2", "64") VORN_TOTAL("3", "96")
      VORN_TOTAL("4", "128") VORN_TOTAL("5", "160") VORN_TOTAL("6", "192")
      VORN_TOTAL("7", "224")
      "add %[xk], %[x]\n\t"
      "add $144, %[w]\n\t"
      "dec %[n]\n\t"
      "jnz 1b\n\t"
      : [x] "+r"(x), [w] "+r"(w), [n] "+r"(in)
      : [r] "r"(r), [r3] "r"(r3), [xk] "r"(xkb), [s] "r"(&s[0][0])
      : "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
        "xmm9", "xmm10", "xmm11");
}
#undef VORN_FIRST
#undef VORN_NEXT
#undef VORN_TAP
#undef VORN_ROW0
#undef VORN_ROW1
#undef VORN_ROW2
#undef VORN_ROW3
#undef VORN_TOTAL
// clang-format on

// A band of one layer: the padded input (channel k, row i - 1, bin j - 1 at
// x[k * xc + i * xr + j]), the packed weights and biases, and where the
// output rows go (channel o, row r, bin f at y[o * yc + r * yr + f]).
struct conv {
  const float* x;
  int64_t xc, xr, in;
  const float* wp;  // for each block of output channels: [in][9][block size]
  const float* b;
  int64_t out;
  float* y;
  int64_t yc, yr;
};

// lanes of r, then lanes of v two by two: lane 2i and then 2i + 1 of v
// into lane i of r (i < 2) and lane 2i + 4 and 2i + 5 into lane i + 4.
// Each step is vmaxps(v, r), which is exactly v > r ? v : r.
inline __m256 pairMax(__m256 v, __m256 r) {
  r = _mm256_max_ps(_mm256_shuffle_ps(v, v, 0x88), r);
  return _mm256_max_ps(_mm256_shuffle_ps(v, v, 0xdd), r);
}

// Lanes 0, 1, 4 and 5 of r: the four pooled bins of a column of eight.
inline void storePairs(float* y, __m256 r) {
  _mm_storeu_ps(y, _mm256_castps256_ps128(
                       _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), 0x08))));
}

// One pooled bin f of rows src (F bins apart) in the plain kernel's order:
// frame by frame, bin by bin, from -inf, keeping a value only when greater.
inline float pooledBin(const float* src, int64_t F, int64_t f, int64_t pt, int64_t pf) {
  float m = -__builtin_inff();
  for (int64_t a = 0; a < pt; ++a) {
    for (int64_t g = 0; g < pf; ++g) {
      const float v = src[a * F + f * pf + g];
      m = v > m ? v : m;
    }
  }
  return m;
}

// Output channels o .. o + O - 1, bins f0 .. f0 + 7 of convolution rows
// t .. t + V - 1 (t = r * PT): the sums, the bias and the ReLU, then the
// pooling by (PT, PF) and the store. With PT = 1 the V rows are pooled rows
// r .. r + V - 1; with PT = 2 (and V = 2) they make pooled row r. Each
// pooled value takes its block frame by frame and bin by bin from -inf.
template <int O, int V, int PT, int PF>
void block(const conv& c, int64_t r, int64_t o, int64_t f0) {
  static_assert(PT == 1 || V == PT, "a block pools whole pairs of rows");
  alignas(32) __m256 s[O][V];
  const int64_t t = r * PT;
  const float* x = c.x + t * c.xr + f0;
  const float* w = c.wp + o * c.in * 9;
  if constexpr (O == 4 && V == 2) {
    sums42(s, x, c.xr, c.xc, c.in, w);
  } else {
    sums<O, V>(s, x, c.xr, c.xc, c.in, w);
  }
  // Read before the stores, which the compiler must assume could change c.
  const int64_t yc = c.yc, yr = c.yr;
  const float* b = c.b + o;
  float* y = c.y + o * yc + r * yr + f0 / PF;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 lowest = _mm256_set1_ps(-__builtin_inff());
  for (int i = 0; i < O; ++i) {
    const __m256 bi = _mm256_broadcast_ss(b + i);
    __m256 v[V];
    for (int j = 0; j < V; ++j) {
      const __m256 a = _mm256_add_ps(s[i][j], bi);
      // a < 0 ? 0 : a, lane by lane: -0 and NaN pass as they are.
      v[j] = _mm256_andnot_ps(_mm256_cmp_ps(a, zero, _CMP_LT_OQ), a);
    }
    float* yi = y + i * yc;
    if constexpr (PT == 1 && PF == 1) {
      for (int j = 0; j < V; ++j) _mm256_storeu_ps(yi + j * yr, v[j]);
    } else if constexpr (PT == 1) {
      for (int j = 0; j < V; ++j) storePairs(yi + j * yr, pairMax(v[j], lowest));
    } else if constexpr (PF == 1) {
      _mm256_storeu_ps(yi, _mm256_max_ps(v[1], _mm256_max_ps(v[0], lowest)));
    } else {
      storePairs(yi, pairMax(v[1], pairMax(v[0], lowest)));
    }
  }
}

// Every column of bins 0 .. Fu - 1 (Fu at least 8, even when PF = 2). A
// last column that is not whole ends at bin Fu - 1 instead, overlapping the
// one before: the values computed twice get the same bits.
template <int O, int V, int PT, int PF>
void columns(const conv& c, int64_t r, int64_t o, int64_t Fu) {
  int64_t f0 = 0;
  for (; f0 + 8 <= Fu; f0 += 8) block<O, V, PT, PF>(c, r, o, f0);
  if (f0 < Fu) block<O, V, PT, PF>(c, r, o, Fu - 8);
}

// Output channels in blocks of four, then the rest.
template <int V, int PT, int PF>
void allChannels(const conv& c, int64_t r, int64_t Fu) {
  int64_t o = 0;
  for (; o + 4 <= c.out; o += 4) columns<4, V, PT, PF>(c, r, o, Fu);
  switch (c.out - o) {
    case 3:
      columns<3, V, PT, PF>(c, r, o, Fu);
      break;
    case 2:
      columns<2, V, PT, PF>(c, r, o, Fu);
      break;
    case 1:
      columns<1, V, PT, PF>(c, r, o, Fu);
      break;
    default:
      break;
  }
}

// n pooled rows, time outermost: the input rows of a pair of convolution
// rows stay in cache while every output channel and column uses them.
template <int PT, int PF>
void band(const conv& c, int64_t n, int64_t Fu) {
  if constexpr (PT == 2) {
    for (int64_t r = 0; r < n; ++r) allChannels<2, 2, PF>(c, r, Fu);
  } else {
    int64_t r = 0;
    for (; r + 2 <= n; r += 2) allChannels<2, 1, PF>(c, r, Fu);
    if (r < n) allChannels<1, 1, PF>(c, r, Fu);
  }
}

}  // namespace

void convPool(paddedRows x, int64_t F, const convLayer& l, int64_t n, outRows y) {
  const int64_t pt = l.pt, pf = l.pf, Fo = pf > 0 ? F / pf : 0;
  if (n <= 0 || Fo <= 0 || l.out <= 0 || pt <= 0) return;
  // A row narrower than one register: the plain kernel.
  if (F < 8) {
    convPoolPlain(x, F, l, n, y);
    return;
  }
  const conv c{x.p, x.cs, x.rs, l.in, l.wp, l.b, l.out, y.p, y.cs, y.rs};
  if (pt == 1 && pf == 1) return band<1, 1>(c, n, F);
  if (pt == 1 && pf == 2) return band<1, 2>(c, n, 2 * Fo);
  if (pt == 2 && pf == 1) return band<2, 1>(c, n, F);
  if (pt == 2 && pf == 2) return band<2, 2>(c, n, 2 * Fo);
  // Other factors: the pt convolution rows of a pooled row into a small
  // buffer, then their maxima.
  buffer rows(l.out * pt * F);
  conv cr = c;
  cr.y = rows.p;
  cr.yc = pt * F;
  cr.yr = F;
  for (int64_t r = 0; r < n; ++r) {
    cr.x = c.x + r * pt * c.xr;
    band<1, 1>(cr, pt, F);
    for (int64_t o = 0; o < l.out; ++o) {
      const float* src = rows.p + o * pt * F;
      float* dst = y.p + o * y.cs + r * y.rs;
      for (int64_t f = 0; f < Fo; ++f) dst[f] = pooledBin(src, F, f, pt, pf);
    }
  }
}

// Across units, eight to a register and R registers at a time: each unit's
// sum starts from its bias and takes the inputs in order.
namespace {

template <int R>
void denseBlock(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
                float* h) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_loadu_ps(b + 8 * r);
  for (int64_t i = 0; i < fold; ++i) {
    const __m256 vi = _mm256_broadcast_ss(v + i);
    const float* wi = wt + i * hidden;
    for (int r = 0; r < R; ++r)
      acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(vi, _mm256_loadu_ps(wi + 8 * r)));
  }
  const __m256 zero = _mm256_setzero_ps();
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(h + 8 * r, _mm256_andnot_ps(_mm256_cmp_ps(acc[r], zero, _CMP_LT_OQ), acc[r]));
  }
}

}  // namespace

void dense(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
           float* h) {
  int64_t u = 0;
  for (; u + 64 <= hidden; u += 64) denseBlock<8>(v, fold, wt + u, b + u, hidden, h + u);
  for (; u + 8 <= hidden; u += 8) denseBlock<1>(v, fold, wt + u, b + u, hidden, h + u);
  for (; u < hidden; ++u) {
    float s = b[u];
    for (int64_t i = 0; i < fold; ++i) s = s + v[i] * wt[i * hidden + u];
    h[u] = s < 0.0f ? 0.0f : s;
  }
}

// S vectors at a time and 8 R units: the weights of an input are loaded
// once for the S vectors. Each unit's sum starts from its bias and takes
// the inputs in order, as in dense.
namespace {

inline __m256 reluAvx2(__m256 a) {
  return _mm256_andnot_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_LT_OQ), a);
}

// Four vectors and sixteen units, the block that carries the layer. The
// sums are named one by one: from an array of them, GCC 12 stores every
// sum back to the stack in each step of the loop.
void denseSteps42(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
                  float* h) {
  const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
  __m256 a00 = b0, a01 = b1, a10 = b0, a11 = b1, a20 = b0, a21 = b1, a30 = b0, a31 = b1;
  const float *v0 = v, *v1 = v + fold, *v2 = v + 2 * fold, *v3 = v + 3 * fold;
  for (int64_t i = 0; i < fold; ++i) {
    const float* wi = wt + i * hidden;
    const __m256 w0 = _mm256_loadu_ps(wi), w1 = _mm256_loadu_ps(wi + 8);
    __m256 x = _mm256_broadcast_ss(v0 + i);
    a00 = _mm256_add_ps(a00, _mm256_mul_ps(x, w0));
    a01 = _mm256_add_ps(a01, _mm256_mul_ps(x, w1));
    x = _mm256_broadcast_ss(v1 + i);
    a10 = _mm256_add_ps(a10, _mm256_mul_ps(x, w0));
    a11 = _mm256_add_ps(a11, _mm256_mul_ps(x, w1));
    x = _mm256_broadcast_ss(v2 + i);
    a20 = _mm256_add_ps(a20, _mm256_mul_ps(x, w0));
    a21 = _mm256_add_ps(a21, _mm256_mul_ps(x, w1));
    x = _mm256_broadcast_ss(v3 + i);
    a30 = _mm256_add_ps(a30, _mm256_mul_ps(x, w0));
    a31 = _mm256_add_ps(a31, _mm256_mul_ps(x, w1));
  }
  _mm256_storeu_ps(h, reluAvx2(a00));
  _mm256_storeu_ps(h + 8, reluAvx2(a01));
  _mm256_storeu_ps(h + hidden, reluAvx2(a10));
  _mm256_storeu_ps(h + hidden + 8, reluAvx2(a11));
  _mm256_storeu_ps(h + 2 * hidden, reluAvx2(a20));
  _mm256_storeu_ps(h + 2 * hidden + 8, reluAvx2(a21));
  _mm256_storeu_ps(h + 3 * hidden, reluAvx2(a30));
  _mm256_storeu_ps(h + 3 * hidden + 8, reluAvx2(a31));
}

// Four vectors and eight units, for units left over.
void denseSteps41(const float* v, int64_t fold, const float* wt, const float* b, int64_t hidden,
                  float* h) {
  const __m256 b0 = _mm256_loadu_ps(b);
  __m256 a0 = b0, a1 = b0, a2 = b0, a3 = b0;
  for (int64_t i = 0; i < fold; ++i) {
    const __m256 w = _mm256_loadu_ps(wt + i * hidden);
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_broadcast_ss(v + i), w));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_broadcast_ss(v + fold + i), w));
    a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_broadcast_ss(v + 2 * fold + i), w));
    a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_broadcast_ss(v + 3 * fold + i), w));
  }
  _mm256_storeu_ps(h, reluAvx2(a0));
  _mm256_storeu_ps(h + hidden, reluAvx2(a1));
  _mm256_storeu_ps(h + 2 * hidden, reluAvx2(a2));
  _mm256_storeu_ps(h + 3 * hidden, reluAvx2(a3));
}

constexpr int64_t kSteps = 4;

}  // namespace

void denseSteps(const float* v, int64_t n, int64_t fold, const float* wt, const float* b,
                int64_t hidden, float* h) {
  int64_t s = 0;
  for (; s + kSteps <= n; s += kSteps) {
    const float* vs = v + s * fold;
    float* hs = h + s * hidden;
    int64_t u = 0;
    for (; u + 16 <= hidden; u += 16) {
      denseSteps42(vs, fold, wt + u, b + u, hidden, hs + u);
    }
    for (; u + 8 <= hidden; u += 8) {
      denseSteps41(vs, fold, wt + u, b + u, hidden, hs + u);
    }
    for (; u < hidden; ++u) {
      for (int64_t j = 0; j < kSteps; ++j) {
        float a = b[u];
        for (int64_t i = 0; i < fold; ++i) a = a + vs[j * fold + i] * wt[i * hidden + u];
        hs[j * hidden + u] = a < 0.0f ? 0.0f : a;
      }
    }
  }
  for (; s < n; ++s) dense(v + s * fold, fold, wt, b, hidden, h + s * hidden);
}

}  // namespace vorn::model::avx2
