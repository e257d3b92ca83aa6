/*
 * Checks where windows start and how far a recording is padded, with lengths at a window's end and
 * one sample past it. Padding has two outcomes, an owned longer copy and a borrowed view of the
 * caller's memory, and both are covered. Most sizes follow from the embedded spec; one test
 * shortens the frames instead.
 */
#include "grid/grid.h"

#include <gtest/gtest.h>

#include <vector>

#include "features/testing/embedded_settings.h"

namespace vorn::grid {
namespace {

features::Spec embedded() { return features::testing::EmbeddedSpec(); }

TEST(Starts, Cases) {
  struct Case {
    int64_t n;
    std::vector<int64_t> want;
  } cases[] = {
      {0, {}},
      {1, {0}},
      {40000, {0}},
      {40001, {0, 20000}},
      {60000, {0, 20000}},
      {60001, {0, 20000, 40000}},
  };
  for (const auto& c : cases) EXPECT_EQ(Starts(c.n), c.want) << c.n;
  // The last start is 440000, the first whose window reaches 480000, and 440000 / 20000 + 1 = 23.
  const std::vector<int64_t> minute = Starts(480000);
  ASSERT_EQ(minute.size(), 23u);
  for (size_t j = 0; j < minute.size(); ++j) EXPECT_EQ(minute[j], int64_t(j) * 20000);
}

TEST(Pad, LengthensToTheLastFrameOfTheLastWindow) {
  const features::Spec spec = embedded();
  // Even one sample needs 319 * 125 + 256 = 40131, because frame 319 runs past the 40000-sample
  // window.
  struct Case {
    size_t n, padded;
    int64_t frames;
  } cases[] = {{1, 40131, 320}, {40000, 40131, 320}, {40001, 60131, 480}, {480000, 480131, 3840}};
  for (const auto& c : cases) {
    std::vector<float> x(c.n);
    // Values run from 1 to 97, never 0, so a sample overwritten by padding would show.
    for (size_t i = 0; i < c.n; ++i) x[i] = float(i % 97) + 1;
    const MaybeOwned<float> p = Pad(x, spec);
    ASSERT_TRUE(p.owned()) << c.n;
    ASSERT_EQ(p.size(), c.padded) << c.n;
    EXPECT_TRUE(std::equal(x.begin(), x.end(), p.view().begin())) << c.n;
    for (size_t i = c.n; i < c.padded; ++i) ASSERT_EQ(p.view()[i], 0.0f) << c.n << " " << i;
    EXPECT_EQ(spec.NumFrames(int64_t(p.size())), c.frames) << c.n;
  }
}

TEST(Pad, ReturnsTheSameSamplesWhenLongEnough) {
  const std::vector<float> none;
  const MaybeOwned<float> empty = Pad(none, embedded());
  EXPECT_FALSE(empty.owned());
  EXPECT_EQ(empty.size(), 0u);

  // With frames no longer than the hop, the window itself decides: 40000
  // samples are enough for its frames (the last ends at sample 39968).
  features::Spec spec = embedded();
  spec.NFFT = 128, spec.Hop = 160;
  const std::vector<float> window(40000, 0.5f);
  const MaybeOwned<float> same = Pad(window, spec);
  EXPECT_FALSE(same.owned());
  EXPECT_EQ(same.view().data(), window.data());
  EXPECT_EQ(same.size(), 40000u);
  // One sample short, the window's 40000 outweighs the last frame's end at 39968, so a single zero
  // is added.
  EXPECT_EQ(Pad(std::vector<float>(39999), spec).size(), 40000u);
}

}  // namespace
}  // namespace vorn::grid
