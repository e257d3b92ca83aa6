/*
 * Checks that scoring a feature matrix through a WindowStream gives the same bits as the
 * whole-matrix calls WindowFeats and Windows. A helper pushes the rows block by block and then
 * asks Finish for a given number of windows. The first test varies the matrix length, the block
 * sizes, the feature output and the batch size. The second repeats one case while three threads
 * help through a shared WorkShare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/workshare.h"
#include "model/cnn.h"
#include "model/testing/forward_testing.h"

namespace vorn::model {
namespace {

// The matrix given to a WindowStream in blocks of rows of the given sizes.
WindowScores streamed(const CNN& m, const features::Matrix& x, int64_t n, bool feats,
                      const std::vector<int64_t>& blocks, int64_t batch = 1) {
  std::unique_ptr<WindowStream> s = m.StreamWindows(feats, batch);
  int64_t at = 0;
  for (size_t k = 0; at < x.Frames; ++k) {
    // The sizes are used in a cycle and the last block is clipped: 2064 rows with sizes 1039 and
    // 1041 go in as 1039 and 1025. Every size must be positive, or the loop would not end. A
    // matrix without rows skips the loop, so Finish is then called with nothing pushed.
    const int64_t rows = std::min(blocks[k % blocks.size()], x.Frames - at);
    features::Matrix part{rows, x.Bins, {}};
    part.Data.assign(x.Data.begin() + at * x.Bins, x.Data.begin() + (at + rows) * x.Bins);
    s->Push(part);
    at += rows;
  }
  return s->Finish(n);
}

TEST(Stream, ScoresInBlocksEqualTheWholeMatrix) {
  const CNN& m = testing::EmbeddedLike();
  // Frames around the chunk seams (1024, 2048) and the margin after them,
  // short matrices, and one of several chunks; blocks that cut anywhere.
  const std::vector<std::vector<int64_t>> cuts = {{1},          {3, 1021, 17}, {1024},  {1040},
                                                  {1039, 1041}, {5000},        {100000}};
  for (const int64_t frames : {int64_t{0}, int64_t{3}, int64_t{319}, int64_t{320}, int64_t{1039},
                               int64_t{1040}, int64_t{2203}, int64_t{2064}, int64_t{6001}}) {
    const features::Matrix x =
        testing::RandomMatrix(frames, 112, static_cast<uint64_t>(frames) + 11);
    // The window count of the grid for this many frames, and one more.
    const int64_t n = std::max<int64_t>(1, (frames * 125 - 40000) / 20000 + 2);
    const WindowScores whole = m.WindowFeats(x, n);
    const std::vector<Triple> probs = m.Windows(x, n);
    for (const auto& cut : cuts) {
      SCOPED_TRACE(::testing::Message() << frames << " frames, first block " << cut[0]);
      const WindowScores s = streamed(m, x, n, true, cut);
      ASSERT_EQ(s.Probs.size(), whole.Probs.size());
      EXPECT_TRUE(testing::SameBits(testing::Flat(s.Probs), testing::Flat(whole.Probs)));
      // A mismatch must end the test here, because the loop below indexes whole.Feats by the size
      // of s.Feats.
      ASSERT_EQ(s.Feats.size(), whole.Feats.size());
      for (size_t i = 0; i < s.Feats.size(); ++i) {
        ASSERT_TRUE(testing::SameBits(s.Feats[i], whole.Feats[i])) << i;
      }
      const WindowScores p = streamed(m, x, n, false, cut);
      EXPECT_TRUE(p.Feats.empty());
      EXPECT_TRUE(testing::SameBits(testing::Flat(p.Probs), testing::Flat(probs)));
      // Chunks held back to whole batches of three.
      EXPECT_TRUE(testing::SameBits(testing::Flat(streamed(m, x, n, false, cut, 3).Probs),
                                    testing::Flat(probs)));
    }
  }
}

TEST(Stream, ScoresInBlocksWithHelpersGiveTheSameBits) {
  const CNN& m = testing::EmbeddedLike();
  const features::Matrix x = testing::RandomMatrix(9000, 112, 8);
  // The reference is computed before the WorkShare is put to use. Seven windows are fewer than the
  // 56 that the formula of the test above gives for 9000 frames.
  const WindowScores whole = m.WindowFeats(x, 7);
  WorkShare share;
  std::vector<std::thread> helpers;
  for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { share.Help(); });
  WindowScores s;
  {
    UseWorkShare use(&share);
    s = streamed(m, x, 7, true, {2500});
  }
  // Stop comes before the joins so that the helpers can return from Help. The threads hold share
  // by reference and must be joined before it goes out of scope.
  share.Stop();
  for (auto& t : helpers) t.join();
  EXPECT_TRUE(testing::SameBits(testing::Flat(s.Probs), testing::Flat(whole.Probs)));
}

}  // namespace
}  // namespace vorn::model
