#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/cpu.h"
#include "base/workshare.h"
#include "model/cnn.h"
#include "model/kernels.h"
#include "model/testing/forward_testing.h"
#include "model/testing/model_writer.h"

namespace vorn::model {
namespace {

Triple biasOnly(const CNN& m) {
  Triple t;
  for (int k = 0; k < 3; ++k) {
    t[k] = static_cast<float>(1 / (1 + std::exp(-static_cast<double>(m.HeadB()[k]))));
  }
  return t;
}

TEST(Forward, ChunksSharedWithHelpersGiveTheSameBits) {
  const CNN& m = testing::EmbeddedLike();
  const features::Matrix x = testing::RandomMatrix(9000, 112, 7);  // nine chunks
  const std::vector<float> alone = m.steps(x);
  WorkShare share;
  std::vector<std::thread> helpers;
  for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { share.Help(); });
  std::vector<float> shared;
  WindowScores scores;
  {
    UseWorkShare use(&share);
    shared = m.steps(x);
    scores = m.WindowFeats(x, 55);
  }
  share.Stop();
  for (auto& h : helpers) h.join();
  EXPECT_TRUE(testing::SameBits(alone, shared));
  EXPECT_TRUE(testing::SameBits(testing::Flat(scores.Probs), testing::Flat(m.Windows(x, 55))));
}

TEST(Forward, ChunkedPassEqualsOnePassBitForBit) {
  const CNN& m = testing::EmbeddedLike();
  // 2203 frames: chunk seams at 1024 and 2048, and frames left over
  // past the last whole step.
  const features::Matrix x = testing::RandomMatrix(2203, 112, 1);
  const std::vector<float> chunked = m.steps(x);
  ASSERT_EQ(chunked.size(), size_t{550 * 64});
  EXPECT_TRUE(testing::SameBits(chunked, m.steps(x, 1 << 20)));
  // Same bits with the reference kernels, chunked or not.
  EXPECT_TRUE(testing::SameBits(chunked, m.steps(x, CNN::kChunk, CNN::kMargin, true)));
  EXPECT_TRUE(testing::SameBits(chunked, m.steps(x, 1 << 20, CNN::kMargin, true)));
}

TEST(Forward, WindowsAndWindowFeatsAgree) {
  const CNN& m = testing::EmbeddedLike();
  const features::Matrix x = testing::RandomMatrix(160 * 9, 112, 2);
  const std::vector<Triple> probs = m.Windows(x, 8);
  const WindowScores scores = m.WindowFeats(x, 8);
  ASSERT_EQ(probs.size(), 8u);
  ASSERT_EQ(scores.Feats.size(), 8u);
  EXPECT_TRUE(testing::SameBits(testing::Flat(probs), testing::Flat(scores.Probs)));
  // Window i pools steps 40 i .. 40 i + 79.
  const std::vector<float> st = m.steps(x);
  for (int64_t i = 0; i < 8; ++i) {
    for (int64_t u = 0; u < 64; ++u) {
      float want = 0;
      for (int64_t s = 40 * i; s < 40 * i + 80; ++s) want = std::max(want, st[s * 64 + u]);
      ASSERT_EQ(scores.Feats[i][u], want) << i << " " << u;
    }
  }
}

TEST(Forward, WindowsBeyondTheStepsUseWhatExists) {
  const CNN& m = testing::EmbeddedLike();
  // 500 frames: 125 steps. Window 2 covers steps 80..124 of 80..159; window
  // 4 starts at step 160, past the end.
  const features::Matrix x = testing::RandomMatrix(500, 112, 3);
  const WindowScores s = m.WindowFeats(x, 5);
  const std::vector<float> st = m.steps(x);
  for (int64_t u = 0; u < 64; ++u) {
    float want = 0;
    for (int64_t j = 80; j < 125; ++j) want = std::max(want, st[j * 64 + u]);
    EXPECT_EQ(s.Feats[2][u], want);
  }
  EXPECT_EQ(s.Feats[4], std::vector<float>(64, 0.0f));
  EXPECT_EQ(s.Probs[4], biasOnly(m));
}

TEST(Forward, ShortAndEmptyInputs) {
  const CNN& m = testing::EmbeddedLike();
  EXPECT_TRUE(m.Windows(testing::RandomMatrix(500, 112, 4), 0).empty());
  const WindowScores none = m.WindowFeats(testing::RandomMatrix(500, 112, 4), 0);
  EXPECT_TRUE(none.Probs.empty());
  EXPECT_TRUE(none.Feats.empty());
  // Fewer frames than tpool: no steps; every window has the bias-only output.
  for (const int64_t frames : {0, 3}) {
    const WindowScores s = m.WindowFeats(testing::RandomMatrix(frames, 112, 5), 2);
    ASSERT_EQ(s.Probs.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(s.Probs[i], biasOnly(m));
      EXPECT_EQ(s.Feats[i], std::vector<float>(64, 0.0f));
    }
  }
}

TEST(Forward, LayerWithoutPoolingKeepsItsSize) {
  // The embedded architecture ends with a (1, 1) layer: 112 bins end as 14.
  EXPECT_EQ(testing::EmbeddedLike().FF(), 14);
  EXPECT_EQ(testing::EmbeddedLike().Fold(), 896);
}

// The placeholder model over 3000 frames (three chunks): the time-step
// vectors and the window outputs are the same bits with the AVX2 kernels,
// the plain kernels and the reference kernels.
TEST(Forward, KernelPathsAgreeBitForBit) {
  std::ifstream file(VORN_PLACEHOLDER_MODEL, std::ios::binary);
  ASSERT_TRUE(file) << VORN_PLACEHOLDER_MODEL;
  const Result<CNN> loaded = LoadCNN(file);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const CNN& m = *loaded;
  features::Matrix x = testing::RandomMatrix(3000, m.Header().Arch.Bins, 7);
  // Silence (the floor of the log spectrogram) in places: long runs of
  // equal inputs, so that many sums come out as exact zeros.
  for (int64_t i = 500 * x.Bins; i < 900 * x.Bins; ++i) x.Data[i] = -13.8155f;
  const int64_t n = (x.Frames - 320) / 160 + 1;

  const std::vector<float> want = m.steps(x, CNN::kChunk, CNN::kMargin, true);
  cpu::ForcePlain(true);
  const std::vector<float> plain = m.steps(x);
  const WindowScores plainScores = m.WindowFeats(x, n);
  const std::vector<Triple> plainProbs = m.Windows(x, n);
  cpu::ForcePlain(false);
  EXPECT_TRUE(testing::SameBits(plain, want));
  if (!Avx2Kernels()) GTEST_SKIP() << "no AVX2 on this processor: the plain path alone was checked";
  ASSERT_STREQ(KernelPath(), "avx2");
  EXPECT_TRUE(testing::SameBits(m.steps(x), want));
  const WindowScores scores = m.WindowFeats(x, n);
  EXPECT_TRUE(testing::SameBits(testing::Flat(scores.Probs), testing::Flat(plainScores.Probs)));
  EXPECT_TRUE(testing::SameBits(testing::Flat(m.Windows(x, n)), testing::Flat(plainProbs)));
  ASSERT_EQ(scores.Feats.size(), plainScores.Feats.size());
  for (size_t i = 0; i < scores.Feats.size(); ++i) {
    EXPECT_TRUE(testing::SameBits(scores.Feats[i], plainScores.Feats[i])) << "window " << i;
  }
}

// The fast pass (bands of rows through fused layers, only the rows the kept
// steps need) against the reference pass (each layer whole over the chunk),
// on both kernel paths, for architectures with every kind of pooling the
// loader accepts: factors 1 and 2 in either direction, larger ones, bins
// left over (112 bins pooled by 3 leave 37, then 18), rows narrower than a
// register, a time pool that does not divide the margin; and for chunk
// geometries with and without margins, chunks shorter than the time pool,
// and matrices that end in a partial chunk or before the first step.
TEST(Forward, FastPassEqualsReferencePassForManyArchitectures) {
  const struct {
    testing::ArchSpec arch;
    std::vector<int64_t> frames;
  } cases[] = {
      {{{4, 6}, {{1, 1}, {1, 1}}, 8, 112}, {1, 70, 333}},
      {{{3, 5, 4}, {{2, 1}, {1, 2}, {2, 2}}, 16, 112}, {3, 4, 150, 517}},
      {{{4, 3}, {{4, 3}, {1, 2}}, 9, 112}, {5, 299}},
      {{{3, 2}, {{2, 2}, {2, 5}}, 5, 112}, {130, 401}},
      {{{2, 3}, {{5, 2}, {1, 1}}, 7, 112}, {9, 263}},
      {{{2, 2, 2, 2, 2}, {{2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}}, 4, 112}, {40, 700}},
      {{{16, 32, 32, 64}, {{2, 2}, {2, 2}, {1, 2}, {1, 1}}, 64, 112}, {7, 181}},
  };
  const std::pair<int64_t, int64_t> geometries[] = {
      {CNN::kChunk, CNN::kMargin}, {100, 7}, {64, 0}, {37, 5}, {3, 2}, {1 << 20, CNN::kMargin}};
  uint64_t seed = 30;
  for (const auto& c : cases) {
    const CNN m = testing::LoadAnyGeometry(testing::RandomModel(c.arch, seed++));
    for (const int64_t frames : c.frames) {
      const features::Matrix x = testing::RandomMatrix(frames, 112, seed++);
      for (const auto& [chunk, margin] : geometries) {
        const std::vector<float> want = m.steps(x, chunk, margin, true);
        ASSERT_EQ(std::ssize(want), frames / m.TPool() * m.Hidden());
        for (const bool plain : {true, false}) {
          if (!plain && !Avx2Kernels()) continue;
          cpu::ForcePlain(plain);
          const std::vector<float> got = m.steps(x, chunk, margin);
          cpu::ForcePlain(false);
          EXPECT_TRUE(testing::SameBits(got, want))
              << (plain ? "plain" : "avx2") << ": layers " << c.arch.ch.size() << " tpool "
              << m.TPool() << " frames " << frames << " chunk " << chunk << " margin " << margin;
        }
      }
    }
  }
}

// Where the loader draws the line: every architecture it accepts gives, in
// chunks, exactly the steps of one pass over the whole matrix; one layer
// more context, or a time pool off the chunk grid, and the seams show.
TEST(Forward, ChunksEqualOneWholePassExactlyWhenTheLoaderAcceptsTheModel) {
  using Pools = std::vector<std::array<int64_t, 2>>;
  const struct {
    testing::ArchSpec arch;
    bool accepted;
  } cases[] = {
      {{std::vector<int64_t>(16, 2), Pools(16, {1, 1}), 4, 112}, true},  // context 16
      {{std::vector<int64_t>(20, 2), Pools(20, {1, 1}), 4, 112}, false},
      {{{2, 2, 2, 2}, {{2, 2}, {2, 1}, {2, 1}, {1, 1}}, 4, 112}, true},  // 1 + 2 + 4 + 8
      {{{2, 2, 2, 2, 2}, {{2, 2}, {2, 1}, {2, 1}, {2, 1}, {1, 1}}, 4, 112}, false},
      {testing::EmbeddedArch(), true},
      {{{2, 3}, {{5, 2}, {1, 1}}, 7, 112}, false},  // tpool 5
  };
  uint64_t seed = 5;
  for (const auto& c : cases) {
    const testing::ModelFile f = testing::RandomModel(c.arch, seed++);
    std::istringstream in(testing::Bytes(f));
    EXPECT_EQ(LoadCNN(in).has_value(), c.accepted) << c.arch.ch.size() << " layers";
    const CNN m = testing::LoadAnyGeometry(f);
    // Frames across the seams at 1024 and 2048.
    const features::Matrix x = testing::RandomMatrix(3000, 112, seed++);
    const std::vector<float> whole = m.steps(x, 1 << 20, CNN::kMargin, true);
    const std::vector<float> chunked = m.steps(x, CNN::kChunk, CNN::kMargin, true);
    EXPECT_EQ(testing::SameBits(chunked, whole), c.accepted) << c.arch.ch.size() << " layers";
  }
}

TEST(ForwardDeathTest, WrongBinCountAborts) {
  const CNN& m = testing::EmbeddedLike();
  const features::Matrix x = testing::RandomMatrix(400, 100, 6);
  EXPECT_DEATH(m.Windows(x, 1), "model: matrix has 100 bins, model wants 112");
  EXPECT_DEATH(m.WindowFeats(x, 0), "model: matrix has 100 bins, model wants 112");
}

}  // namespace
}  // namespace vorn::model
