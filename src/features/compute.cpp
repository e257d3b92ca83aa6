// The spectrogram: periodic-Hann frames, power spectrum, band selection or
// mel filter bank, then log or PCEN compression. Every intermediate is a
// 64-bit float; only the stored values are rounded to 32 bits.
#include "features/compute.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/sys.h"
#include "base/workshare.h"
#include "features/plan.h"

namespace vorn::features {

namespace {

// Frames per block of work. Frames are independent unless PCEN links them,
// so blocks of a long recording can run on idle cores; the values do not
// depend on how the frames are split.
constexpr int64_t kBlockFrames = 4096;

// Computes frames [first, last) into m; past the samples the signal is
// zeros (up to the length the frame count was taken from). pcen carries its smoother from frame to
// frame, so it is only ever called for all frames at once.
void computeFrames(std::span<const float> samples, const Spec& spec, const plan& p, int64_t first,
                   int64_t last, Matrix& m) {
  const int64_t n = spec.NFFT;
  const int64_t bins = p.bins;
  const bool pcen = spec.Compress == "pcen";
  const auto have = static_cast<int64_t>(samples.size());

  // Working buffers, allocated once and reused for every frame.
  std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
  std::vector<double> power(static_cast<size_t>(n / 2 + 1));
  std::vector<double> energy(static_cast<size_t>(bins));
  std::vector<double> smooth(pcen ? static_cast<size_t>(bins) : 0);
  std::vector<float> tail;  // a frame that reaches into the zeros past the samples
  const double pcenDR = pcen ? std::pow(spec.PcenD, spec.PcenR) : 0;

  for (int64_t f = first; f < last; ++f) {
    const int64_t at = f * spec.Hop;
    const float* x = samples.data() + at;
    if (at + n > have) {
      tail.assign(static_cast<size_t>(n), 0.0f);
      if (at < have) std::copy(samples.begin() + at, samples.end(), tail.begin());
      x = tail.data();
    }
    // Window and scatter into bit-reversed order in one pass.
    for (int64_t j = 0; j < n; ++j) {
      re[p.rev[j]] = static_cast<double>(x[j]) * p.win[j];
      im[p.rev[j]] = 0;
    }
    fft(re, im, p.cos, p.sin);
    for (int64_t k = 0; k <= n / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];

    if (spec.Mel > 0) {
      for (int64_t b = 0; b < bins; ++b) {
        const filt& band = p.filts[b];
        double e = 0;
        for (size_t k = 0; k < band.w.size(); ++k) {
          e += static_cast<double>(band.w[k]) * power[band.lo + static_cast<int64_t>(k)];
        }
        energy[b] = e;
      }
    } else {
      std::copy_n(power.begin() + p.lo, bins, energy.begin());
    }

    float* out = m.Data.data() + f * bins;
    if (pcen) {
      // The smoother starts at the first frame's energy and includes the current frame.
      for (int64_t b = 0; b < bins; ++b) {
        smooth[b] = f == 0 ? energy[b] : spec.PcenS * energy[b] + (1 - spec.PcenS) * smooth[b];
        const double gain = std::pow(spec.PcenEps + smooth[b], -spec.PcenA);
        out[b] = static_cast<float>(std::pow(energy[b] * gain + spec.PcenD, spec.PcenR) - pcenDR);
      }
    } else if (spec.LogFloor > 0) {
      for (int64_t b = 0; b < bins; ++b) {
        out[b] = static_cast<float>(std::log(std::max(energy[b], spec.LogFloor)));
      }
    } else {
      for (int64_t b = 0; b < bins; ++b) out[b] = static_cast<float>(std::log(energy[b] + 1e-10));
    }
  }
}

}  // namespace

Matrix Compute(std::span<const float> samples, const Spec& spec) {
  return Compute(samples, static_cast<int64_t>(samples.size()), spec);
}

Matrix Compute(std::span<const float> samples, int64_t length, const Spec& spec) {
  if (auto err = spec.Validate()) Abort(err->Message());
  if (length < static_cast<int64_t>(samples.size())) Abort("features: length below the samples");
  const plan p = newPlan(spec);
  Matrix m;
  m.Frames = spec.NumFrames(length);
  m.Bins = p.bins;
  m.Data.assign(static_cast<size_t>(m.Frames * m.Bins), 0.0f);
  if (spec.Compress == "pcen") {
    computeFrames(samples, spec, p, 0, m.Frames, m);
    return m;
  }
  ParallelFor((m.Frames + kBlockFrames - 1) / kBlockFrames, [&](int64_t block) {
    const int64_t first = block * kBlockFrames;
    computeFrames(samples, spec, p, first, std::min(m.Frames, first + kBlockFrames), m);
  });
  return m;
}

}  // namespace vorn::features
