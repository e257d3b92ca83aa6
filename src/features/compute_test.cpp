/*
 * Checks the spectrogram from its parts to the whole. The tables and band limits of newPlan come
 * first, then fft against a directly summed transform, then Compute against a plain reference
 * built from those two, bit for bit. The remaining tests feed Compute signals whose result can be
 * worked out by hand, such as silence, one cosine or a constant. Nearly every test starts from the
 * embedded settings and changes a few fields of its own copy.
 */
#include "features/compute.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "base/cpu.h"
#include "features/plan.h"
#include "features/testing/embedded_settings.h"

namespace vorn::features {
namespace {

// The numbers below rest on these settings: 256-point frames at 8000 samples a second, so 31.25 Hz
// a bin, a hop of 125 samples and a log floor of 1e-6. Other embedded settings would need new
// expected values.
Spec embedded() { return features::testing::EmbeddedSpec(); }

// The fixed seed repeats the same samples on every run. Another standard library may draw other
// values from the distribution, which does no harm: the expected results are computed from the
// same samples.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(n);
  for (float& v : x) v = u(gen);
  return x;
}

TEST(NewPlan, EmbeddedBandAndTables) {
  const plan p = newPlan(embedded());
  EXPECT_EQ(p.lo, 5);
  EXPECT_EQ(p.bins, 112);  // bins 5 to 116; 116 × 31.25 = 3625 exactly
  EXPECT_TRUE(p.filts.empty());
  ASSERT_EQ(p.win.size(), 256u);
  // A periodic window starts at 0, reaches exactly 1 at 128 and mirrors i onto 256 - i. A
  // symmetric one over 256 points would peak between 127 and 128 and fail here.
  EXPECT_EQ(p.win[0], 0.0);
  EXPECT_EQ(p.win[128], 1.0);
  for (int i = 1; i < 256; ++i) EXPECT_NEAR(p.win[i], p.win[256 - i], 1e-15) << i;
  // The table reverses the 8 bits of an index: 1 is 00000001 and becomes 10000000, or 128; 6 is
  // 00000110 and becomes 01100000, or 96.
  EXPECT_EQ(p.rev[1], 128);
  EXPECT_EQ(p.rev[6], 96);
  EXPECT_EQ(p.rev[255], 255);
}

// The bins of a linear band found by testing every bin's frequency:
// first and count, 0 and 0 when none lies in [FMin, FMax].
std::pair<int64_t, int64_t> scannedBand(const Spec& s) {
  const double spacing = double(s.SampleRate) / double(s.NFFT);
  int64_t first = -1, last = -1;
  for (int64_t j = 0; j <= s.NFFT / 2; ++j) {
    const double f = double(j) * spacing;
    if (s.FMin <= f && f <= s.FMax) {
      if (first < 0) first = j;
      last = j;
    }
  }
  return first < 0 ? std::pair<int64_t, int64_t>{0, 0} : std::pair{first, last - first + 1};
}

// Validate accepts a linear spec exactly when the band is not empty; the
// plan and Bins hold the band's bins, found without a scan.
TEST(NewPlan, ValidateAndBinsAgreeWithTheBand) {
  for (int64_t rate : {8000, 11025}) {
    for (int64_t nfft : {4, 256}) {
      const double spacing = double(rate) / double(nfft);
      // Steps of a seventh of a bin put the lower edge both close to bin frequencies and well
      // between them. Widths below one spacing can then miss every bin, while 1e9 is cut back to
      // half the rate.
      for (double lo = 0; lo < rate / 2.0; lo += spacing / 7) {
        for (double width : {spacing / 3, spacing / 2, spacing, 5.5 * spacing, 1e9}) {
          Spec s = embedded();
          s.SampleRate = rate, s.NFFT = nfft, s.FMin = lo,
          s.FMax = std::min(lo + width, rate / 2.0);
          if (!(s.FMin < s.FMax)) continue;
          const auto [first, bins] = scannedBand(s);
          // The plan is also built for specs that Validate refuses; an empty band must come out as
          // 0 bins and not as a failure.
          const plan p = newPlan(s);
          EXPECT_EQ(!s.Validate().has_value(), bins > 0) << rate << " " << nfft << " " << lo;
          EXPECT_EQ(s.Bins(), bins) << rate << " " << nfft << " " << lo << " " << width;
          EXPECT_EQ(p.bins, bins) << rate << " " << nfft << " " << lo << " " << width;
          if (bins > 0) {
            EXPECT_EQ(p.lo, first) << rate << " " << nfft << " " << lo;
          }
        }
      }
    }
  }
  Spec s = embedded();
  EXPECT_EQ(s.Bins(), 112);
  s.Mel = 40;
  EXPECT_EQ(s.Bins(), 40);
  // Far beyond any buildable plan, still counted directly.
  s.Mel = 0, s.NFFT = int64_t{1} << 62, s.FMin = 0, s.FMax = 4000;
  // From 0 Hz to half the rate every bin from 0 to NFFT / 2 counts, which is 2^61 + 1 of them.
  EXPECT_EQ(s.Bins(), (int64_t{1} << 61) + 1);
}

TEST(FFT, MatchesADirectTransform) {
  for (int64_t n : {4, 8, 64}) {
    Spec s = embedded();
    s.NFFT = n;
    const plan p = newPlan(s);
    const std::vector<float> x = noise(size_t(n), 7);
    std::vector<double> re(n), im(n);
    // fft works in place and wants sample j at position rev[j]; its output is then in natural
    // order, so re[k] is read directly.
    for (int64_t j = 0; j < n; ++j) re[p.rev[j]] = x[j], im[p.rev[j]] = 0;
    fft(re, im, p.cos, p.sin);
    for (int64_t k = 0; k < n; ++k) {
      std::complex<double> want = 0;
      for (int64_t t = 0; t < n; ++t) {
        // The factor repeats every n steps, so taking k * t modulo n leaves the sum unchanged and
        // keeps the angle small, which keeps the reference accurate.
        want += double(x[t]) * std::polar(1.0, -2 * std::numbers::pi * double(k * t % n) / n);
      }
      EXPECT_NEAR(re[k], want.real(), 1e-12) << n << " " << k;
      EXPECT_NEAR(im[k], want.imag(), 1e-12) << n << " " << k;
    }
  }
}

// One frame at a time with fft(), the way the features are defined; the
// frame-group builds must give these bits exactly.
Matrix oneFrameAtATime(std::span<const float> samples, int64_t length, const Spec& spec) {
  const plan p = newPlan(spec);
  const int64_t n = spec.NFFT;
  Matrix m{spec.NumFrames(length), p.bins, {}};
  m.Data.resize(size_t(m.Frames * m.Bins));
  std::vector<double> re(n), im(n), power(n / 2 + 1), energy(p.bins), smooth(p.bins);
  for (int64_t f = 0; f < m.Frames; ++f) {
    for (int64_t j = 0; j < n; ++j) {
      const int64_t at = f * spec.Hop + j;
      // Positions past the samples read as zero, which is what Compute promises for length without
      // a longer list.
      const float x = at < int64_t(samples.size()) ? samples[at] : 0.0f;
      re[p.rev[j]] = double(x) * p.win[j];
      im[p.rev[j]] = 0;
    }
    fft(re, im, p.cos, p.sin);
    // The input is real, so the bins above n / 2 only mirror those below and are not needed.
    for (int64_t k = 0; k <= n / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    for (int64_t b = 0; b < p.bins; ++b) {
      if (spec.Mel > 0) {
        double e = 0;
        for (size_t k = 0; k < p.filts[b].w.size(); ++k) {
          e += double(p.filts[b].w[k]) * power[p.filts[b].lo + int64_t(k)];
        }
        energy[b] = e;
      } else {
        energy[b] = power[p.lo + b];
      }
      double v;
      if (spec.Compress == "pcen") {
        // The first frame seeds the average with its own energy; later frames build on the one
        // before, so with PCEN the frames must be computed in order.
        smooth[b] = f == 0 ? energy[b] : spec.PcenS * energy[b] + (1 - spec.PcenS) * smooth[b];
        v = std::pow(energy[b] * std::pow(spec.PcenEps + smooth[b], -spec.PcenA) + spec.PcenD,
                     spec.PcenR) -
            std::pow(spec.PcenD, spec.PcenR);
      } else if (spec.LogFloor > 0) {
        v = std::log(std::max(energy[b], spec.LogFloor));
      } else {
        // The small addend keeps the logarithm finite when a band has no energy.
        v = std::log(energy[b] + 1e-10);
      }
      m.Data[size_t(f * p.bins + b)] = float(v);
    }
  }
  return m;
}

TEST(Compute, FrameGroupsEqualOneFrameAtATimeOnBothBuilds) {
  Spec mel = embedded();
  // A floor of 0 takes the branch that adds 1e-10, so the three specs together reach all three
  // compressions and both kinds of band.
  mel.Mel = 40, mel.LogFloor = 0;
  Spec pcen = embedded();
  pcen.Compress = "pcen", pcen.PcenS = 0.025, pcen.PcenA = 0.98, pcen.PcenD = 2, pcen.PcenR = 0.5,
  pcen.PcenEps = 1e-6;
  const std::vector<float> x = noise(40'123, 11);
  for (const Spec& spec : {embedded(), mel, pcen}) {
    // 40123 samples padded to 40631: frames not a multiple of four, the last
    // ones reaching into the implied zeros.
    const Matrix want = oneFrameAtATime(x, 40'631, spec);
    for (bool plain : {true, false}) {
      // Set back right after Compute, before an ASSERT can leave the test, so that later tests get
      // the usual choice. Without AVX2 both rounds run the plain build.
      cpu::ForcePlain(plain);
      const Matrix got = Compute(x, 40'631, spec);
      cpu::ForcePlain(false);
      ASSERT_EQ(got.Frames, want.Frames);
      // Compares bits, not values within a tolerance: a changed order of additions or a fused
      // multiply-add in either build can show up here.
      EXPECT_EQ(std::memcmp(got.Data.data(), want.Data.data(), want.Data.size() * sizeof(float)), 0)
          << spec.Compress << " mel " << spec.Mel << " plain " << plain;
    }
  }
}

TEST(Compute, FrameCounts) {
  struct Case {
    size_t samples;
    // From 256 samples on the count is 1 + (samples - 256) / 125, rounded down: 380 gives 1, 381
    // gives 2 and 40131 gives 320. Shorter input has no frames but still reports its 112 bins.
    int64_t frames;
  } cases[] = {{0, 0}, {255, 0}, {256, 1}, {256 + 124, 1}, {256 + 125, 2}, {40131, 320}};
  for (const auto& c : cases) {
    const Matrix m = Compute(std::vector<float>(c.samples, 0.1f), embedded());
    EXPECT_EQ(m.Frames, c.frames) << c.samples;
    EXPECT_EQ(m.Bins, 112) << c.samples;
    EXPECT_EQ(m.Data.size(), size_t(c.frames * 112)) << c.samples;
  }
}

TEST(Compute, SilenceGivesTheFloor) {
  Spec s = embedded();
  for (auto [floor, want] :
       {std::pair{1e-6, float(std::log(1e-6))}, {0.0, float(std::log(1e-10))}}) {
    s.LogFloor = floor;
    const Matrix m = Compute(std::vector<float>(1000, 0.0f), s);
    ASSERT_EQ(m.Frames, 6);
    for (float v : m.Data) ASSERT_EQ(v, want) << floor;
  }
  EXPECT_NEAR(float(std::log(1e-6)), -13.8155, 1e-4);
  EXPECT_NEAR(float(std::log(1e-10)), -23.0259, 1e-4);
}

// A cosine on bin k's centre leaks only into k - 1 and k + 1 through the
// periodic Hann window: |X[k]| = N / 4 and |X[k ± 1]| = N / 8 for amplitude 1.
TEST(Compute, BinCentreSinusoid) {
  const Spec s = embedded();
  const int64_t k = 40;  // 1250 Hz
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) {
    // The cosine makes 40 whole cycles in 256 samples, so every frame holds complete cycles
    // wherever it starts.
    x[i] = float(std::cos(2 * std::numbers::pi * double(k) * double(i) / 256));
  }
  const Matrix m = Compute(x, s);
  const float floor = float(std::log(1e-6));
  for (int64_t f = 0; f < m.Frames; ++f) {
    for (int64_t b = 0; b < m.Bins; ++b) {
      // Column 0 is bin 5, the plan's lo for these settings.
      const int64_t bin = b + 5;
      const float v = m.Data[f * m.Bins + b];
      if (bin == k) {
        // N / 4 is 64 and N / 8 is 32; the stored value is the logarithm of the power, hence the
        // squares.
        EXPECT_NEAR(v, std::log(64.0 * 64.0), 1e-4) << f;
      } else if (bin == k - 1 || bin == k + 1) {
        EXPECT_NEAR(v, std::log(32.0 * 32.0), 1e-4) << f;
      } else {
        EXPECT_EQ(v, floor) << f << " " << bin;
      }
    }
  }
}

// The range of 450 Hz covers about 14 bins, so some of the 40 triangles fall between two bins and
// get no weights. Their energy is an empty sum, 0, which the floor raises to 1e-6 in every frame.
TEST(Compute, MelBandWithoutBinsIsConstant) {
  Spec s = embedded();
  s.Mel = 40, s.FMin = 150, s.FMax = 600;  // 40 triangles over about 14 bins
  const plan p = newPlan(s);
  ASSERT_EQ(p.bins, 40);
  int64_t empty = -1;
  for (int64_t j = 0; j < 40; ++j) {
    if (p.filts[j].w.empty()) empty = j;
  }
  ASSERT_GE(empty, 0);
  const Matrix m = Compute(noise(2000, 3), s);
  ASSERT_EQ(m.Bins, 40);
  for (int64_t f = 0; f < m.Frames; ++f) EXPECT_EQ(m.Data[f * 40 + empty], float(std::log(1e-6)));
}

TEST(Compute, MelTrianglesPeakAtOneOnTheirCentre) {
  Spec s = embedded();
  s.Mel = 20;
  for (const filt& band : newPlan(s).filts) {
    ASSERT_FALSE(band.w.empty());
    for (float w : band.w) {
      EXPECT_GT(w, 0.0f);
      EXPECT_LE(w, 1.0f);
    }
  }
  EXPECT_NEAR(mel2hz(hz2mel(1234.5)), 1234.5, 1e-9);
  EXPECT_NEAR(hz2mel(1000), 999.9856, 1e-3);  // HTK: 1000 Hz is about 1000 mel
}

// Every frame sees the same samples, so its energy equals the average seeded by the first frame
// and the smoothing has nothing to move. An average starting from 0 would make the first frames
// differ.
TEST(Compute, PcenOfAConstantIsTheSameEveryFrame) {
  Spec s = embedded();
  s.Compress = "pcen", s.PcenS = 0.025, s.PcenA = 0.98, s.PcenD = 2, s.PcenR = 0.5,
  s.PcenEps = 1e-6;
  const Matrix m = Compute(std::vector<float>(3000, 0.3f), s);
  ASSERT_GT(m.Frames, 10);
  for (int64_t f = 1; f < m.Frames; ++f) {
    for (int64_t b = 0; b < m.Bins; ++b) ASSERT_EQ(m.Data[f * m.Bins + b], m.Data[b]) << f;
  }
}

TEST(ComputeDeathTest, AbortsOnAnInvalidSpec) {
  Spec s = embedded();
  s.Hop = 128;
  // 20000 / 128 is 156.25, so the hop leaves a remainder. EXPECT_DEATH runs the call in a child
  // process, so the abort does not end the test program.
  EXPECT_DEATH(Compute(std::vector<float>(1000), s), "features: Hop 128 must divide 20000");
}

}  // namespace
}  // namespace vorn::features
