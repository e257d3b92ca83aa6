#include "resample/resample.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "resample/internal.h"

namespace vorn::resample {
namespace {

std::vector<float> resampled(const std::vector<float>& x, int64_t rate) {
  auto r = To8k(x, rate);
  EXPECT_TRUE(r.has_value()) << rate;
  if (!r) return {};
  return std::vector<float>(r->view().begin(), r->view().end());
}

std::vector<float> tone(double hz, int64_t rate, int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return x;
}

const int64_t resampledRates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

TEST(To8k, At8000ReturnsTheCallersSamples) {
  const std::vector<float> x = {0.25f, -1, 3};
  auto r = To8k(x, 8000);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->owned());
  EXPECT_EQ(r->view().data(), x.data());
  EXPECT_EQ(r->view().size(), 3u);
}

TEST(To8k, RefusesUnsupportedRates) {
  for (int64_t rate : {12000, 0, -8000}) {
    auto r = To8k(std::vector<float>(10, 1.0f), rate);
    ASSERT_FALSE(r.has_value()) << rate;
    EXPECT_EQ(r.error().Message(),
              "resample: unsupported sample rate " + std::to_string(rate) +
                  " Hz (supported: [8000 11025 16000 22050 24000 32000 44100 48000 96000])");
  }
}

TEST(To8k, OutputLengths) {
  struct Case {
    int64_t rate, n, want;
  } cases[] = {
      {44100, 44100, 8000}, {48000, 48000, 8000}, {16000, 3, 2},   {48000, 1, 1},
      {11025, 1, 1},        {44100, 2, 1},        {44100, 56, 11}, {96000, 13, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resampled(std::vector<float>(c.n, 0.5f), c.rate).size(), size_t(c.want))
        << c.rate << " " << c.n;
  }
}

TEST(To8k, EmptyInputGivesEmptyOutputAtEveryRate) {
  for (int64_t rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000}) {
    auto r = To8k({}, rate);
    ASSERT_TRUE(r.has_value()) << rate;
    EXPECT_TRUE(r->view().empty()) << rate;
  }
}

TEST(Filter, SizesForEverySupportedRate) {
  struct Case {
    int64_t rate, up, down, length, nj;
  } cases[] = {
      {11025, 320, 441, 8821, 28}, {16000, 1, 2, 41, 41},    {22050, 160, 441, 8821, 56},
      {24000, 1, 3, 61, 61},       {32000, 1, 4, 81, 81},    {44100, 80, 441, 8821, 111},
      {48000, 1, 6, 121, 121},     {96000, 1, 12, 241, 241},
  };
  for (const auto& c : cases) {
    const int64_t g = gcd(8000, c.rate);
    ASSERT_EQ(8000 / g, c.up);
    ASSERT_EQ(c.rate / g, c.down);
    const std::vector<double> h = design(c.up, c.down);
    EXPECT_EQ(int64_t(h.size()), c.length) << c.rate;
    double sum = 0;
    for (double t : h) sum += t;
    EXPECT_NEAR(sum, double(c.up), 1e-9 * c.up) << c.rate;
    const filter& f = get(c.up, c.down);
    EXPECT_EQ(f.nj, c.nj) << c.rate;
    EXPECT_EQ(f.prePad, c.down) << c.rate;
    EXPECT_EQ(f.preRemove, 11) << c.rate;
    EXPECT_EQ(int64_t(f.rev.size()), c.up * c.nj) << c.rate;
  }
}

TEST(Bessel0, KnownValues) {
  EXPECT_EQ(bessel0(0), 1.0);
  EXPECT_NEAR(bessel0(1), 1.2660658777520082, 1e-15);
  EXPECT_NEAR(bessel0(5), 27.239871823604442, 1e-12);
}

// An impulse at input m reaches output i through prototype tap
// k = down * i + half - up * m, when that is a tap at all; every other pair
// contributes an exact zero. So the output is the rounded taps themselves,
// which checks the phase tables, the alignment and the trimming at both ends.
TEST(Poly, ImpulseResponseIsTheAlignedPrototype) {
  for (int64_t rate : resampledRates) {
    const int64_t g = gcd(8000, rate), up = 8000 / g, down = rate / g;
    const std::vector<double> h = design(up, down);
    const int64_t half = (int64_t(h.size()) - 1) / 2;
    const int64_t n = 60;
    for (int64_t m : {int64_t(0), int64_t(29), n - 1}) {
      std::vector<float> x(n, 0.0f);
      x[m] = 1;
      const auto y = poly(x, up, down);
      ASSERT_EQ(int64_t(y.size()), (n * up + down - 1) / down);
      for (int64_t i = 0; i < int64_t(y.size()); ++i) {
        const int64_t k = down * i + half - up * m;
        const float want = (k >= 0 && k < int64_t(h.size())) ? float(h[k]) : 0.0f;
        ASSERT_EQ(y[i], want) << rate << " impulse " << m << " output " << i;
      }
    }
  }
}

// Every output is one dot product of its phase with the inputs it meets,
// trimmed at the ends; poly must give exactly those bits however it groups
// the outputs, on the plain path and on the AVX2 one (where the processor
// has it), for short inputs and for inputs long enough to cross the
// blocks that run on other cores.
TEST(Poly, EqualsOneDotProductPerOutput) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> u(-1, 1);
  for (bool plain : {false, true}) {
    cpu::ForcePlain(plain);
    for (int64_t rate : resampledRates) {
      const int64_t g = gcd(8000, rate), up = 8000 / g, down = rate / g;
      const filter& f = get(up, down);
      for (int64_t outputs : {int64_t{8000 / 3 + 5}, int64_t{(1 << 16) + 4096 + 13}}) {
        std::vector<float> x(static_cast<size_t>(outputs * down / up + 17));
        for (float& v : x) v = u(gen);
        const auto y = poly(x, up, down);
        const int64_t n = int64_t(x.size());
        for (int64_t i = 0; i < int64_t(y.size()); ++i) {
          const int64_t c = down * (i + f.preRemove) - f.prePad;
          const int64_t first = c / up - f.nj + 1;
          const int64_t t0 = std::max<int64_t>(0, -first), t1 = std::min<int64_t>(f.nj, n - first);
          float want = 0;
          if (t1 > t0) {
            want = dot(f.phase(c % up).subspan(size_t(t0), size_t(t1 - t0)),
                       std::span<const float>(x).subspan(size_t(first + t0)));
          }
          ASSERT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(want))
              << rate << " output " << i << (plain ? " plain" : "");
        }
      }
    }
  }
  cpu::ForcePlain(false);
}

TEST(To8k, ConstantKeepsItsLevelAwayFromTheEnds) {
  for (int64_t rate : resampledRates) {
    const int64_t n = rate;  // one second
    const std::vector<float> y = resampled(std::vector<float>(n, 0.75f), rate);
    ASSERT_EQ(y.size(), 8000u);
    // With one phase (up = 1) the taps sum to exactly 1 up to rounding. With
    // many phases each phase's own sum differs from 1 by the prototype's
    // stopband ripple (up to 8.5e-5 at 11025 Hz, SciPy's filter alike).
    const int64_t up = 8000 / gcd(8000, rate);
    const double tolerance = up == 1 ? 2e-6 : 1e-4;
    // The filter spans 10 output samples either side of its centre.
    for (size_t i = 20; i + 20 < y.size(); ++i) {
      ASSERT_NEAR(y[i], 0.75f, tolerance) << rate << " " << i;
    }
    // Output 0 is centred on input 0, so half of the filter reaches into the
    // zeros before the signal; the next ones ring above the level.
    EXPECT_LT(y[0], 0.9f * 0.75f) << rate;
    EXPECT_GT(y[1], 0.75f + 1e-3f) << rate;
    EXPECT_GT(y.back(), 0.75f + 1e-3f) << rate;
  }
}

TEST(To8k, ToneKeepsAmplitudeAndTiming) {
  for (int64_t rate : resampledRates) {
    const std::vector<float> y = resampled(tone(1000, rate, rate), rate);
    const std::vector<float> want = tone(1000, 8000, 8000);
    ASSERT_EQ(y.size(), want.size());
    for (size_t i = 20; i + 20 < y.size(); ++i)
      ASSERT_NEAR(y[i], want[i], 2e-3) << rate << " " << i;
  }
}

TEST(To8k, ToneAboveTheOutputNyquistIsRemoved) {
  // 6000 Hz in 16 kHz audio would fold back to 2000 Hz without the low-pass.
  const std::vector<float> y = resampled(tone(6000, 16000, 16000), 16000);
  double energy = 0;
  for (size_t i = 20; i + 20 < y.size(); ++i) energy += double(y[i]) * y[i];
  const double rms = std::sqrt(energy / double(y.size() - 40));
  EXPECT_LT(rms, 0.5 / std::sqrt(2.0) * 1e-3);  // at least 60 dB down
}

TEST(Get, DesignsEachRatioOnceUnderConcurrency) {
  // A ratio no other test uses, so the first design happens here.
  const int64_t up = 7, down = 19;
  const int64_t before = designCount();
  std::vector<const filter*> got(8);
  {
    std::vector<std::jthread> workers;
    for (auto& g : got) workers.emplace_back([&g] { g = &get(up, down); });
  }
  EXPECT_EQ(designCount() - before, 1);
  for (const filter* f : got) EXPECT_EQ(f, got[0]);
  EXPECT_EQ(&get(up, down), got[0]);
  EXPECT_EQ(designCount() - before, 1);
}

TEST(Dot, SumsInFourLanes) {
  // In float32, 1e8 absorbs a 1. Lanes: s0 = 1e8 (+1 from the tail, lost),
  // s1 = 1, s2 = -1e8, s3 = 1; (s0 + s1) + (s2 + s3) = 1e8 + -1e8 = 0, where
  // one running sum would give 2 and a tail added last would give 1.
  const std::vector<float> ones(5, 1.0f);
  const std::vector<float> b = {1e8f, 1, -1e8f, 1, 1};
  EXPECT_EQ(dot(ones, b), 0.0f);
  EXPECT_EQ(dot({}, b), 0.0f);
}

}  // namespace
}  // namespace vorn::resample

namespace vorn::resample {
namespace {

// The signal fed to a Stream in pieces of the given sizes, in turn.
std::vector<float> streamed(const std::vector<float>& x, int64_t rate,
                            const std::vector<size_t>& pieces) {
  Result<Stream> s = Stream::Open(rate);
  EXPECT_TRUE(s.has_value()) << rate;
  if (!s) return {};
  Buffer<float> out;
  size_t at = 0;
  for (size_t k = 0; at < x.size(); ++k) {
    const size_t n = std::min(pieces[k % pieces.size()], x.size() - at);
    s->Push(std::span<const float>(x).subspan(at, n), out);
    at += n;
  }
  s->Finish(out);
  return std::vector<float>(out.begin(), out.end());
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(Stream, EqualsTheWholeSignalAtEveryRateHoweverItIsCut) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(-1, 1);
  const std::vector<std::vector<size_t>> cuts = {{1},     {7, 1, 300}, {4095, 4097},
                                                 {65536}, {70001, 3},  {1u << 20}};
  for (const bool plain : {false, true}) {
    cpu::ForcePlain(plain);
    for (const int64_t rate :
         {int64_t{8000}, int64_t{11025}, int64_t{16000}, int64_t{22050}, int64_t{24000},
          int64_t{32000}, int64_t{44100}, int64_t{48000}, int64_t{96000}}) {
      // Lengths from none to shorter than one filter, to several output blocks.
      for (const int64_t n :
           {int64_t{0}, int64_t{1}, int64_t{37}, int64_t{5000}, int64_t{300001}}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (float& v : x) v = noise(rng);
        const std::vector<float> whole = resampled(x, rate);
        for (const auto& cut : cuts) {
          if (n < 1000 && cut[0] > 1000) continue;
          SCOPED_TRACE(testing::Message() << "plain " << plain << " rate " << rate << " n " << n
                                          << " first piece " << cut[0]);
          EXPECT_TRUE(sameBits(streamed(x, rate, cut), whole));
        }
      }
    }
  }
  cpu::ForcePlain(false);
}

TEST(Stream, RefusesUnsupportedRates) {
  const Result<Stream> s = Stream::Open(44000);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), CheckRate(44000)->Message());
}

TEST(Stream, KeepsOnlyTheInputsLaterOutputsNeed) {
  // A long signal in small pieces: every output must come out before the
  // end, save the last few whose taps reach past the inputs so far.
  Result<Stream> s = Stream::Open(48000);
  ASSERT_TRUE(s.has_value());
  Buffer<float> out;
  const std::vector<float> piece(48000, 0.25f);
  for (int k = 0; k < 20; ++k) {
    const size_t before = out.size();
    s->Push(piece, out);
    if (k > 0) {
      EXPECT_GE(out.size() - before, 7990u) << k;
    }
  }
  EXPECT_GE(out.size(), 20u * 8000 - 100);
  s->Finish(out);
  EXPECT_EQ(out.size(), 20u * 8000);
}

}  // namespace
}  // namespace vorn::resample
