#include "model/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "model/testing/model_writer.h"

namespace vorn::model {
namespace {

std::vector<float> random(testing::Rng& rng, int64_t n, double a) {
  return testing::randomValues(rng, n, a);
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Runs f once with each set of fast kernels this machine has: the plain
// set always, the AVX2 set where the processor has AVX2. name is the path.
template <typename Fn>
void eachPath(Fn f) {
  cpu::ForcePlain(true);
  f("plain");
  cpu::ForcePlain(false);
  if (Avx2Kernels()) f("avx2");
}

TEST(Kernels, PathChoice) {
  EXPECT_EQ(Avx2Kernels(), cpu::HasAvx2());
  EXPECT_STREQ(KernelPath(), Avx2Kernels() ? "avx2" : "plain");
  cpu::ForcePlain(true);
  EXPECT_STREQ(KernelPath(), "plain");
  cpu::ForcePlain(false);
  EXPECT_STREQ(KernelPath(), Avx2Kernels() ? "avx2" : "plain");
  if (!Avx2Kernels()) std::printf("this processor has no AVX2: only the plain kernels ran\n");
}

// Inputs with many exact zeros of both signs, so that channel sums and
// running totals are often zeros too: the sign of a zero is where leaving
// out the products with padding could show.
std::vector<float> sparse(testing::Rng& rng, int64_t n, double a) {
  std::vector<float> v = random(rng, n, a);
  for (float& x : v) {
    const uint64_t r = rng.next() % 4;
    if (r == 0) x = 0.0f;
    if (r == 1) x = -0.0f;
  }
  return v;
}

// The fused layer over a whole activation x [in][T][F] in one band, the
// input held with its padding as the forward pass holds it: y [out][T /
// pt][F / pf]. Entries of the result the layer does not write stay 7.
std::vector<float> convPoolWhole(const std::vector<float>& x, int64_t in, int64_t T, int64_t F,
                                 const std::vector<float>& w, const std::vector<float>& b,
                                 int64_t out, int64_t pt, int64_t pf) {
  const int64_t n = T / pt, Fo = F / pf, rs = F + 2, cs = (n * pt + 2) * rs;
  std::vector<float> xp(std::max<int64_t>(1, in * cs), 0.0f);
  for (int64_t k = 0; k < in; ++k) {
    for (int64_t t = 0; t < n * pt; ++t) {
      for (int64_t f = 0; f < F; ++f) xp[k * cs + (t + 1) * rs + f + 1] = x[(k * T + t) * F + f];
    }
  }
  std::vector<float> wp(w.size());
  packConv(w.data(), in, out, wp.data());
  const convLayer l{w.data(), wp.data(), b.data(), in, out, pt, pf};
  std::vector<float> y(std::max<int64_t>(1, out * n * Fo), 7.0f);
  convPool({xp.data(), cs, rs}, F, l, n, {y.data(), n * Fo, Fo});
  y.resize(out * n * Fo);
  return y;
}

TEST(Kernels, UnpooledLayerMatchesTheReferenceConvolutionBitForBit) {
  // Every bin count around the register width (8) and those of the embedded
  // model; one, two and three frames (pairs of rows and a row left over);
  // output channel counts that fill blocks of four and leave 1, 2 or 3.
  const int64_t bins[] = {1, 2, 7, 8, 9, 14, 16, 28, 56, 112};
  const int64_t frames[] = {1, 2, 3, 6};
  const std::pair<int64_t, int64_t> channels[] = {{1, 16}, {2, 7},   {5, 4},
                                                  {3, 1},  {16, 10}, {4, 3}};
  testing::Rng rng(11);
  for (const int64_t F : bins) {
    for (const int64_t T : frames) {
      for (const auto& [in, out] : channels) {
        for (const bool zeros : {false, true}) {
          const auto x = zeros ? sparse(rng, in * T * F, 3) : random(rng, in * T * F, 3);
          auto w = zeros ? sparse(rng, out * in * 9, 1) : random(rng, out * in * 9, 1);
          if (zeros) {
            for (float& v : w) v = -std::abs(v);  // products of +0 inputs are -0
          }
          const auto b = zeros ? sparse(rng, out, 0) : random(rng, out, 0.5);
          std::vector<float> want(out * T * F);
          conv3x3Ref(x.data(), in, T, F, w.data(), b.data(), out, want.data());
          eachPath([&](const char* path) {
            const auto got = convPoolWhole(x, in, T, F, w, b, out, 1, 1);
            EXPECT_TRUE(sameBits(got, want)) << path << ": in " << in << " out " << out << " T "
                                             << T << " F " << F << (zeros ? " with zeros" : "");
          });
        }
      }
    }
  }
  // Zeros everywhere (zero inputs, negative weights, biases of -0) give the
  // same zeros, signs included; and no bins or frames at all write nothing.
  for (const int64_t F : {5, 8, 14}) {
    const std::vector<float> x(2 * 4 * F, 0.0f), w(6 * 2 * 9, -1.0f), b(6, -0.0f);
    std::vector<float> want(6 * 4 * F);
    conv3x3Ref(x.data(), 2, 4, F, w.data(), b.data(), 6, want.data());
    eachPath([&](const char* path) {
      EXPECT_TRUE(sameBits(convPoolWhole(x, 2, 4, F, w, b, 6, 1, 1), want)) << path << " F " << F;
    });
  }
  eachPath([&](const char* path) {
    const std::vector<float> w(9, 1.0f), b(1, 0.0f), x(5, 1.0f);
    float y = 7.0f;
    const convLayer l{w.data(), w.data(), b.data(), 1, 1, 1, 1};
    convPool({x.data(), 5, 0}, 0, l, 1, {&y, 1, 1});
    convPool({x.data(), 5, 3}, 1, l, 0, {&y, 1, 1});
    EXPECT_EQ(y, 7.0f) << path;
  });
}

TEST(Kernels, ReferenceConvolutionByHand) {
  // One channel, 2 frames x 3 bins, every weight 1: each output is the sum
  // of its 3x3 neighbourhood (padding 0) plus the bias; negatives clip to 0.
  const std::vector<float> x = {1, 2, 3, 4, 5, 6}, w(9, 1.0f), b = {-20};
  std::vector<float> y(6);
  conv3x3Ref(x.data(), 1, 2, 3, w.data(), b.data(), 1, y.data());
  EXPECT_EQ(y, (std::vector<float>{0, 1, 0, 0, 1, 0}));
  const std::vector<float> b0 = {0};
  conv3x3Ref(x.data(), 1, 2, 3, w.data(), b0.data(), 1, y.data());
  EXPECT_EQ(y, (std::vector<float>{12, 21, 16, 12, 21, 16}));
}

TEST(Kernels, DenseMatchesTheReferenceBitForBit) {
  // Units in registers of eight, in groups of 64, and left over.
  testing::Rng rng(5);
  for (const auto& [fold, hidden] : {std::pair<int64_t, int64_t>{896, 64},
                                     {7, 3},
                                     {0, 5},
                                     {33, 1},
                                     {50, 72},
                                     {19, 13},
                                     {40, 136},
                                     {896, 8}}) {
    for (const bool zeros : {false, true}) {
      const auto v = zeros ? sparse(rng, fold, 2) : random(rng, fold, 2);
      const auto w = zeros ? sparse(rng, hidden * fold, 1) : random(rng, hidden * fold, 1);
      const auto b = zeros ? sparse(rng, hidden, 0) : random(rng, hidden, 1);
      std::vector<float> wt(w.size());
      for (int64_t u = 0; u < hidden; ++u) {
        for (int64_t i = 0; i < fold; ++i) wt[i * hidden + u] = w[u * fold + i];
      }
      std::vector<float> want(hidden);
      denseRef(v.data(), fold, w.data(), b.data(), hidden, want.data());
      eachPath([&](const char* path) {
        std::vector<float> got(hidden, 7.0f);
        dense(v.data(), fold, wt.data(), b.data(), hidden, got.data());
        EXPECT_TRUE(sameBits(got, want)) << path << ": " << fold << " " << hidden;
      });
    }
  }
}

TEST(Kernels, ReferenceMaxPoolByHand) {
  // 1 channel, 3 frames x 5 bins, factors (2, 2): one output row of 2 bins;
  // the last frame and bin are dropped.
  const std::vector<float> x = {1, 5, 2, 0, 9,  //
                                3, 4, 8, 7, 9,  //
                                9, 9, 9, 9, 9};
  std::vector<float> y(2);
  maxpoolRef(x.data(), 1, 3, 5, 2, 2, y.data());
  EXPECT_EQ(y, (std::vector<float>{5, 8}));
  const std::vector<float> two = {1, 2, 3, 4};  // 2 channels x 1 frame x 2 bins
  std::vector<float> z(2);
  maxpoolRef(two.data(), 2, 1, 2, 1, 2, z.data());
  EXPECT_EQ(z, (std::vector<float>{2, 4}));
  // A NaN is passed over; of +0 and -0 the first in the block stays.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> odd = {nan, -0.0f, 0.0f, nan, 0.0f, -0.0f};
  std::vector<float> w(2);
  maxpoolRef(odd.data(), 1, 1, 6, 1, 3, w.data());
  EXPECT_TRUE(sameBits(w, {-0.0f, 0.0f}));
}

// The fused layer against the reference convolution followed by the
// reference pooling (no pooling for factors (1, 1)), on every path: bins
// around the register width and odd ones (a bin left over), frames left
// over, the factors of the embedded model and others, factors larger than
// the activation (no output at all). The band is computed whole and in
// pieces of one to three pooled rows, as the forward pass does; the input
// holds exactly the rows and bins a band may read, so a read past them is
// a fault under the address sanitizer, and the output goes to strided rows
// whose gaps must stay untouched.
TEST(Kernels, FusedLayerMatchesConvolutionThenPooling) {
  const struct {
    int64_t in, out, T, F, pt, pf;
  } shapes[] = {
      {1, 16, 37, 112, 2, 2}, {16, 32, 19, 56, 2, 2}, {32, 32, 9, 28, 1, 2}, {32, 64, 9, 14, 1, 1},
      {3, 5, 7, 9, 2, 2},     {2, 7, 5, 17, 1, 2},    {4, 6, 6, 13, 2, 1},   {5, 3, 3, 11, 1, 1},
      {2, 4, 8, 7, 2, 2},     {2, 4, 7, 5, 1, 1},     {3, 2, 5, 3, 1, 2},    {3, 4, 10, 24, 3, 2},
      {2, 3, 9, 20, 2, 3},    {2, 9, 8, 16, 4, 4},    {2, 5, 7, 10, 3, 1},   {1, 2, 3, 8, 5, 1},
      {2, 2, 4, 9, 1, 10},    {3, 5, 1, 8, 1, 2},     {6, 4, 2, 8, 2, 2},    {1, 1, 6, 1, 2, 1},
      {2, 16, 9, 112, 2, 2},  {2, 3, 4, 57, 2, 2},    {2, 2, 5, 30, 1, 2},   {2, 4, 3, 29, 1, 1},
      {2, 2, 6, 40, 2, 1},    {2, 2, 7, 20, 3, 2},    {2, 1, 4, 21, 2, 3},   {2, 2, 3, 17, 1, 2},
  };
  testing::Rng rng(21);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& s : shapes) {
    const int64_t n = s.T / s.pt, Fo = s.F / s.pf;
    for (int kind = 0; kind < 3; ++kind) {
      // 0: random values; 1: zeros of both signs, negative weights and
      // biases of -0; 2: as 1, with NaNs among the inputs.
      auto x = kind == 0 ? random(rng, s.in * s.T * s.F, 3) : sparse(rng, s.in * s.T * s.F, 3);
      auto w = kind == 0 ? random(rng, s.out * s.in * 9, 1) : sparse(rng, s.out * s.in * 9, 1);
      const auto b = kind == 0 ? random(rng, s.out, 0.5) : sparse(rng, s.out, 0);
      if (kind > 0) {
        for (float& v : w) v = -std::abs(v);
      }
      if (kind == 2) {
        for (float& v : x) {
          if (rng.next() % 7 == 0) v = nan;
        }
      }
      std::vector<float> conv(s.out * s.T * s.F), want(s.out * n * Fo);
      conv3x3Ref(x.data(), s.in, s.T, s.F, w.data(), b.data(), s.out, conv.data());
      if (s.pt == 1 && s.pf == 1) {
        want = conv;
      } else {
        maxpoolRef(conv.data(), s.out, s.T, s.F, s.pt, s.pf, want.data());
      }

      // The rows the band reads: n * pt + 2 with the padding, each of F + 2.
      const int64_t rows = n * s.pt + 2, rs = s.F + 2, cs = rows * rs;
      std::vector<float> xp(s.in * cs, 0.0f);
      for (int64_t k = 0; k < s.in; ++k) {
        for (int64_t t = 0; t < std::min(s.T, rows - 1); ++t) {
          for (int64_t f = 0; f < s.F; ++f)
            xp[k * cs + (t + 1) * rs + f + 1] = x[(k * s.T + t) * s.F + f];
        }
      }
      std::vector<float> wp(w.size());
      packConv(w.data(), s.in, s.out, wp.data());
      const convLayer l{w.data(), wp.data(), b.data(), s.in, s.out, s.pt, s.pf};
      const int64_t yr = Fo + 3, yc = n * yr + 1;
      const std::string what = std::to_string(s.in) + " " + std::to_string(s.out) + " T " +
                               std::to_string(s.T) + " F " + std::to_string(s.F) + " pool " +
                               std::to_string(s.pt) + " " + std::to_string(s.pf) + " kind " +
                               std::to_string(kind);
      eachPath([&](const char* path) {
        for (const bool pieces : {false, true}) {
          std::vector<float> y(std::max<int64_t>(1, s.out * yc), 7.0f);
          for (int64_t r0 = 0, step = 1; r0 < n; r0 += step, step = step % 3 + 1) {
            const int64_t m = pieces ? std::min(step, n - r0) : n;
            convPool({xp.data() + r0 * s.pt * rs, cs, rs}, s.F, l, m, {y.data() + r0 * yr, yc, yr});
            if (!pieces) break;
          }
          std::vector<float> got(want.size());
          bool gapsKept = true;
          for (int64_t i = 0; i < std::ssize(y); ++i) {
            const int64_t o = i / yc, r = i % yc / yr, f = i % yc % yr;
            if (o < s.out && r < n && f < Fo && i % yc < n * yr) {
              got[(o * n + r) * Fo + f] = y[i];
            } else {
              gapsKept = gapsKept && y[i] == 7.0f;
            }
          }
          EXPECT_TRUE(sameBits(got, want)) << path << (pieces ? " in pieces: " : ": ") << what;
          EXPECT_TRUE(gapsKept) << path << ": wrote outside its rows: " << what;
        }
      });
    }
  }
}

TEST(Kernels, DenseStepsMatchTheReferenceBitForBit) {
  // Vectors in groups of four and left over; units in registers of eight,
  // pairs of registers and left over.
  testing::Rng rng(8);
  const struct {
    int64_t n, fold, hidden;
  } shapes[] = {{16, 896, 64}, {9, 50, 72}, {5, 19, 13}, {3, 7, 3},   {4, 33, 8},
                {1, 896, 64},  {6, 40, 24}, {8, 0, 5},   {7, 12, 17}, {0, 5, 5}};
  for (const auto& s : shapes) {
    for (const bool zeros : {false, true}) {
      const auto v = zeros ? sparse(rng, s.n * s.fold, 2) : random(rng, s.n * s.fold, 2);
      const auto w = zeros ? sparse(rng, s.hidden * s.fold, 1) : random(rng, s.hidden * s.fold, 1);
      const auto b = zeros ? sparse(rng, s.hidden, 0) : random(rng, s.hidden, 1);
      std::vector<float> wt(w.size());
      for (int64_t u = 0; u < s.hidden; ++u) {
        for (int64_t i = 0; i < s.fold; ++i) wt[i * s.hidden + u] = w[u * s.fold + i];
      }
      std::vector<float> want(s.n * s.hidden);
      for (int64_t j = 0; j < s.n; ++j) {
        denseRef(v.data() + j * s.fold, s.fold, w.data(), b.data(), s.hidden,
                 want.data() + j * s.hidden);
      }
      eachPath([&](const char* path) {
        std::vector<float> got(want.size() + 1, 7.0f);
        denseSteps(v.data(), s.n, s.fold, wt.data(), b.data(), s.hidden, got.data());
        EXPECT_EQ(got.back(), 7.0f) << path;
        got.pop_back();
        EXPECT_TRUE(sameBits(got, want)) << path << ": " << s.n << " " << s.fold << " " << s.hidden;
      });
    }
  }
}

}  // namespace
}  // namespace vorn::model
