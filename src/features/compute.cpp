// The spectrogram: periodic-Hann frames, power spectrum, band selection or
// mel filter bank, then log or PCEN compression. Every intermediate is a
// 64-bit float; only the stored values are rounded to 32 bits.
#include "features/compute.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/sys.h"
#include "features/plan.h"

namespace vorn::features {

Matrix Compute(std::span<const float> samples, const Spec& spec) {
  if (auto err = spec.Validate()) Abort(err->Message());
  const plan p = newPlan(spec);
  const int64_t n = spec.NFFT;
  const int64_t bins = p.bins;
  const int64_t frames = spec.NumFrames(static_cast<int64_t>(samples.size()));
  const bool pcen = spec.Compress == "pcen";

  Matrix m;
  m.Frames = frames;
  m.Bins = bins;
  m.Data.assign(static_cast<size_t>(frames * bins), 0.0f);

  // Working buffers, allocated once and reused for every frame.
  std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
  std::vector<double> power(static_cast<size_t>(n / 2 + 1));
  std::vector<double> energy(static_cast<size_t>(bins));
  std::vector<double> smooth(pcen ? static_cast<size_t>(bins) : 0);
  const double pcenDR = pcen ? std::pow(spec.PcenD, spec.PcenR) : 0;

  for (int64_t f = 0; f < frames; ++f) {
    // Window and scatter into bit-reversed order in one pass.
    const float* x = samples.data() + f * spec.Hop;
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
  return m;
}

}  // namespace vorn::features
