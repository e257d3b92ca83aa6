/*
 * Checks the front end that turns decoded audio into a window grid and a feature matrix, and its
 * piecewise counterpart FeatureStream. Synthetic tones go through Features, whose grid, frame
 * counts, error text and treatment of the caller's samples are compared with fixed expectations.
 * Its matrix then serves as the reference: explicit padding, shared work and streaming in
 * arbitrary pieces must all reproduce it bit for bit. Only the comparison of two sample rates
 * allows a tolerance.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "base/workshare.h"
#include "features/compute.h"
#include "features/testing/embedded_settings.h"
#include "grid/grid.h"
#include "pipeline/blocks.h"
#include "resample/resample.h"

namespace vorn::pipeline {
namespace {

features::Spec embedded() { return features::testing::EmbeddedSpec(); }

// One channel of a 1000 Hz sine of amplitude 0.3. Its phase is zero at sample 0 whatever the rate,
// so two rates with equal durations sample the same signal.
audio::Decoded decoded(int64_t rate, size_t n) {
  audio::Decoded d;
  d.Rate = rate;
  d.Channels = 1;
  d.Samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    d.Samples[i] = float(0.3 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / double(rate)));
  }
  d.Duration = double(n) / double(rate);
  return d;
}

TEST(Features, GridAndFrames) {
  // The expected counts fit windows of 40000 samples every 20000 and a hop of 125. One sample more
  // than 40000 needs a second window that ends at 60000, hence 60000 / 125 = 480 frames. The
  // 2646000 samples at 44100 Hz last 60 s and become 480000, hence 23 windows and 3840 frames.
  struct Case {
    int64_t rate;
    size_t n;
    size_t starts;
    int64_t frames;
  } cases[] = {
      {16000, 0, 0, 0},      {8000, 1, 1, 320},        {8000, 40000, 1, 320},
      {8000, 40001, 2, 480}, {8000, 480000, 23, 3840}, {44100, 2646000, 23, 3840},
  };
  for (const auto& c : cases) {
    const audio::Decoded d = decoded(c.rate, c.n);
    const Buffer<float> before = d.Samples;
    // d is a const lvalue, so this takes the overload that leaves the samples with the caller.
    auto r = Features(d, embedded());
    ASSERT_TRUE(r.has_value()) << c.rate << " " << c.n;
    ASSERT_EQ(r->Starts.size(), c.starts) << c.rate << " " << c.n;
    for (size_t j = 0; j < c.starts; ++j) EXPECT_EQ(r->Starts[j], int64_t(j) * 20000);
    EXPECT_EQ(r->Matrix.Frames, c.frames) << c.rate << " " << c.n;
    EXPECT_EQ(r->Matrix.Bins, 112);
    EXPECT_EQ(r->Matrix.Data.size(), size_t(c.frames * 112));
    EXPECT_EQ(d.Samples, before);  // the caller's samples are never modified
  }
}

TEST(Features, SameSignalAtTwoRatesGivesCloseFeatures) {
  auto at8k = Features(decoded(8000, 80000), embedded());
  auto at48k = Features(decoded(48000, 480000), embedded());
  ASSERT_TRUE(at8k && at48k);
  ASSERT_EQ(at8k->Matrix.Frames, at48k->Matrix.Frames);
  // Away from the ends the resampled tone matches the 8 kHz one closely; the
  // 1000 Hz band (bin 32) carries the same energy.
  const int64_t bins = at8k->Matrix.Bins;
  // Both signals last 10 s, which gives 640 frames, so the range stays clear of both ends. Column
  // 27 is not the FFT bin number: with 256 points at 8000 Hz bins lie 31.25 Hz apart, and if the
  // lowest one kept is the first above 150 Hz, bin 5, column 27 is bin 32, at 1000 Hz.
  for (int64_t f = 10; f < 500; ++f) {
    EXPECT_NEAR(at8k->Matrix.Data[f * bins + 27], at48k->Matrix.Data[f * bins + 27], 1e-2) << f;
  }
}

// Comparing bytes is stricter than comparing floats: 0 and -0 differ, while equal NaN patterns
// match. The empty case is split off because data() may then be null, which memcmp does not allow.
bool sameBits(const features::Matrix& a, const features::Matrix& b) {
  return a.Frames == b.Frames && a.Bins == b.Bins && a.Data.size() == b.Data.size() &&
         (a.Data.empty() ||
          std::memcmp(a.Data.data(), b.Data.data(), a.Data.size() * sizeof(float)) == 0);
}

TEST(Features, ImpliedPaddingAndSharedWorkGiveTheSameBits) {
  const features::Spec spec = embedded();
  // 100 s at 16 kHz: many resampler blocks and two blocks of frames.
  audio::Decoded d = decoded(16000, 1'600'017);
  // Offsets from 0 to 0.12 on every seventh sample make the signal more than a pure tone.
  for (size_t i = 0; i < d.Samples.size(); i += 7) d.Samples[i] += 0.01f * float(i % 13);
  auto alone = Features(d, spec);
  ASSERT_TRUE(alone);

  // The matrix of the explicitly padded 8 kHz samples.
  auto at8k = resample::To8k(d.Samples, 16000);
  ASSERT_TRUE(at8k);
  const MaybeOwned<float> padded = grid::Pad(at8k->view(), spec);
  EXPECT_TRUE(sameBits(alone->Matrix, features::Compute(padded.view(), spec)));

  WorkShare share;
  std::vector<std::thread> helpers;
  for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { share.Help(); });
  // Declared outside the block so that the result can be checked after the helpers are joined. A
  // failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // would terminate the program.
  Result<FeatureGrid> shared = std::unexpected(Error("not run"));
  {
    UseWorkShare use(&share);
    // The move selects the overload that may release the samples. It must come last, since the
    // reference matrix and the explicit resampling above still read d.Samples.
    shared = Features(std::move(d), spec);
  }
  share.Stop();
  for (auto& h : helpers) h.join();
  ASSERT_TRUE(shared);
  // Reading d after the move is well defined here: the call only binds a reference, and Features
  // itself swaps in an empty buffer once the resampled samples are held separately.
  EXPECT_TRUE(d.Samples.empty());  // released once resampled
  EXPECT_EQ(shared->Starts, alone->Starts);
  EXPECT_TRUE(sameBits(shared->Matrix, alone->Matrix));
}

TEST(Features, UnsupportedRateIsTheResamplersErrorUnchanged) {
  auto r = Features(decoded(12000, 1000), embedded());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "resample: unsupported sample rate 12000 Hz (supported: [8000 11025 16000 22050 24000 "
            "32000 44100 48000 96000])");
}

// The 8 kHz samples given to a FeatureStream in pieces of the given sizes.
features::Matrix streamed(std::span<const float> at8k, const features::Spec& spec,
                          int64_t blockSamples, const std::vector<size_t>& pieces) {
  FeatureStream s(spec, blockSamples);
  features::Matrix all{0, spec.Bins(), {}}, rows;
  // Runs after each Push and after Finish. Both calls overwrite rows, so its content has to be
  // appended before the next one. The bin count must be right even when no rows came.
  const auto take = [&] {
    EXPECT_EQ(rows.Bins, spec.Bins());
    all.Data.insert(all.Data.end(), rows.Data.begin(), rows.Data.end());
    all.Frames += rows.Frames;
  };
  size_t at = 0;
  for (size_t k = 0; at < at8k.size(); ++k) {
    const size_t n = std::min(pieces[k % pieces.size()], at8k.size() - at);
    s.Push(at8k.subspan(at, n), rows);
    take();
    at += n;
  }
  // Checked before Finish, so the count covers just the samples pushed and none of the implied
  // padding.
  EXPECT_EQ(s.Samples(), std::ssize(at8k));
  s.Finish(rows);
  take();
  return all;
}

TEST(FeatureStream, EqualsTheWholeMatrixHoweverTheSamplesAreCut) {
  const features::Spec spec = embedded();
  // Lengths: none, shorter than a frame, one window, a frame boundary,
  // past a window step, and many blocks of frames.
  for (const size_t n : {size_t{0}, size_t{100}, size_t{256}, size_t{40000}, size_t{40001},
                         size_t{125 * 4000 + 256}, size_t{1'234'567}}) {
    audio::Decoded d = decoded(8000, n);
    for (size_t i = 0; i < n; i += 5) d.Samples[i] += 0.02f * float(i % 11);
    auto whole = Features(d, spec);
    ASSERT_TRUE(whole);
    // A block of 1 makes every non-empty Push compute, even when too few samples wait for a frame.
    // 255 and 257 lie on either side of the 256-sample frame, and 1 << 21 exceeds the longest
    // input, so that all rows come from Finish.
    for (const int64_t block :
         {int64_t{1}, int64_t{255}, int64_t{257}, int64_t{100000}, int64_t{1} << 21}) {
      for (const std::vector<size_t>& cut :
           std::vector<std::vector<size_t>>{{1}, {124, 126, 7}, {65536}, {1u << 22}}) {
        // This drops only the cut of single samples. The cut 124, 126, 7, whose sizes lie around
        // the hop of 125, still runs on the long inputs.
        if (cut[0] < 100 && n > 50000) continue;  // a piece per sample: slow, and covered below
        SCOPED_TRACE(testing::Message()
                     << n << " samples, blocks of " << block << ", first piece " << cut[0]);
        EXPECT_TRUE(sameBits(streamed(d.Samples, spec, block, cut), whole->Matrix));
      }
    }
  }
}

TEST(FeatureStream, WithPCENEveryRowComesAtTheEnd) {
  features::Spec spec = embedded();
  spec.Compress = "pcen";
  spec.PcenS = 0.025;
  spec.PcenA = 0.98;
  spec.PcenD = 2;
  spec.PcenR = 0.5;
  spec.PcenEps = 1e-6;
  ASSERT_FALSE(spec.Validate());
  const audio::Decoded d = decoded(8000, 300'001);
  auto whole = Features(d, spec);
  ASSERT_TRUE(whole);
  // Each full piece of 4096 exceeds the block size of 1000, yet Push returns no rows with PCEN, so
  // the whole matrix is computed in Finish.
  EXPECT_TRUE(sameBits(streamed(d.Samples, spec, 1000, {4096}), whole->Matrix));
}

}  // namespace
}  // namespace vorn::pipeline
