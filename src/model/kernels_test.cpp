#include "model/kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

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

TEST(Kernels, ConvolutionMatchesTheReferenceBitForBit) {
  const struct {
    int64_t in, out, T, F;
  } shapes[] = {{1, 16, 40, 112}, {16, 32, 20, 56}, {3, 5, 1, 1}, {2, 3, 2, 2},
                {2, 2, 1, 3},     {4, 3, 3, 7},     {1, 1, 5, 0}, {5, 4, 9, 17}};
  testing::Rng rng(11);
  for (const auto& s : shapes) {
    const auto x = random(rng, s.in * s.T * s.F, 3);
    const auto w = random(rng, s.out * s.in * 9, 1);
    const auto b = random(rng, s.out, 0.5);
    std::vector<float> want(s.out * s.T * s.F), got(want.size());
    conv3x3Ref(x.data(), s.in, s.T, s.F, w.data(), b.data(), s.out, want.data());
    conv3x3(x.data(), s.in, s.T, s.F, w.data(), b.data(), s.out, got.data());
    EXPECT_TRUE(sameBits(got, want)) << s.in << " " << s.out << " " << s.T << " " << s.F;
  }
  // Zeros everywhere (zero inputs, negative weights, zero biases) give the
  // same zeros, signs included.
  const std::vector<float> x(2 * 4 * 5, 0.0f), w(3 * 2 * 9, -1.0f), b(3, -0.0f);
  std::vector<float> want(3 * 4 * 5), got(want.size());
  conv3x3Ref(x.data(), 2, 4, 5, w.data(), b.data(), 3, want.data());
  conv3x3(x.data(), 2, 4, 5, w.data(), b.data(), 3, got.data());
  EXPECT_TRUE(sameBits(got, want));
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
  testing::Rng rng(5);
  for (const auto& [fold, hidden] :
       {std::pair<int64_t, int64_t>{896, 64}, {7, 3}, {0, 5}, {33, 1}}) {
    const auto v = random(rng, fold, 2);
    const auto w = random(rng, hidden * fold, 1);
    const auto b = random(rng, hidden, 1);
    std::vector<float> wt(w.size());
    for (int64_t u = 0; u < hidden; ++u) {
      for (int64_t i = 0; i < fold; ++i) wt[i * hidden + u] = w[u * fold + i];
    }
    std::vector<float> want(hidden), got(hidden);
    denseRef(v.data(), fold, w.data(), b.data(), hidden, want.data());
    dense(v.data(), fold, wt.data(), b.data(), hidden, got.data());
    EXPECT_TRUE(sameBits(got, want)) << fold << " " << hidden;
  }
}

TEST(Kernels, MaxPoolDropsLeftovers) {
  // 1 channel, 3 frames x 5 bins, factors (2, 2): one output row of 2 bins.
  const std::vector<float> x = {1, 5, 2, 0, 9,  //
                                3, 4, 8, 7, 9,  //
                                9, 9, 9, 9, 9};
  std::vector<float> y(2);
  maxpool(x.data(), 1, 3, 5, 2, 2, y.data());
  EXPECT_EQ(y, (std::vector<float>{5, 8}));
  const std::vector<float> two = {1, 2, 3, 4};  // 2 channels x 1 frame x 2 bins
  std::vector<float> z(2);
  maxpool(two.data(), 2, 1, 2, 1, 2, z.data());
  EXPECT_EQ(z, (std::vector<float>{2, 4}));
}

}  // namespace
}  // namespace vorn::model
