// The spectrogram of a run of frames, four frames at a time: each lane of
// the working arrays is one frame and takes exactly the operations of the
// one-frame transform, so the values do not depend on the grouping. Included
// by compute.cpp and by compute_avx2.cpp, which builds the same code for
// AVX2 (four doubles a register) under another namespace.
//
// Before including, define VORN_FRAMES_NS as the namespace to put it in.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "features/matrix.h"
#include "features/plan.h"

namespace vorn::features::VORN_FRAMES_NS {

inline constexpr int64_t kLanes = 4;

// One value of each of the four frames of a group. The compiler's vector
// type does every operation lane by lane, exactly as on single doubles.
typedef double lanes __attribute__((vector_size(kLanes * sizeof(double))));

// The transform of fft() on four frames at once.
inline void fftLanes(lanes* re, lanes* im, const double* cos, const double* sin, int64_t n) {
  for (int64_t size = 2; size <= n; size *= 2) {
    const int64_t half = size / 2;
    const int64_t stride = n / size;
    for (int64_t s = 0; s < n; s += size) {
      for (int64_t j = 0; j < half; ++j) {
        const double cj = cos[j * stride], sj = sin[j * stride];
        const lanes c{cj, cj, cj, cj}, sn{sj, sj, sj, sj};
        const int64_t a = s + j, b = a + half;
        const lanes tr = c * re[b] - sn * im[b];
        const lanes ti = sn * re[b] + c * im[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
      }
    }
  }
}

// Frames [first, last) of the samples into m; past the samples the signal
// is zeros. PCEN carries its smoother from frame to frame in frame order,
// so with PCEN this must be called once for all frames.
inline void computeFrames(std::span<const float> samples, const Spec& spec, const plan& p,
                          int64_t first, int64_t last, Matrix& m) {
  const int64_t n = spec.NFFT;
  const int64_t bins = p.bins;
  const bool pcen = spec.Compress == "pcen";
  const auto have = static_cast<int64_t>(samples.size());

  // Working buffers, allocated once and reused for every group of frames.
  std::vector<lanes> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
  std::vector<lanes> power(static_cast<size_t>(n / 2 + 1));
  std::vector<double> energy(static_cast<size_t>(bins));
  std::vector<double> smooth(pcen ? static_cast<size_t>(bins) : 0);
  std::vector<float> tails(static_cast<size_t>(n * kLanes));  // frames reaching past the samples
  const double pcenDR = pcen ? std::pow(spec.PcenD, spec.PcenR) : 0;

  for (int64_t f0 = first; f0 < last; f0 += kLanes) {
    const int64_t used = std::min(kLanes, last - f0);
    // Unused lanes of the last group repeat its first frame; they are never stored.
    const float* x[kLanes];
    for (int64_t l = 0; l < kLanes; ++l) {
      const int64_t at = (f0 + (l < used ? l : 0)) * spec.Hop;
      x[l] = samples.data() + at;
      if (at + n > have) {
        float* tail = tails.data() + l * n;
        std::fill(tail, tail + n, 0.0f);
        if (at < have) std::copy(samples.begin() + at, samples.end(), tail);
        x[l] = tail;
      }
    }
    // Window and scatter into bit-reversed order in one pass.
    for (int64_t j = 0; j < n; ++j) {
      const double w = p.win[j];
      re[p.rev[j]] = lanes{static_cast<double>(x[0][j]) * w, static_cast<double>(x[1][j]) * w,
                           static_cast<double>(x[2][j]) * w, static_cast<double>(x[3][j]) * w};
      im[p.rev[j]] = lanes{0, 0, 0, 0};
    }
    fftLanes(re.data(), im.data(), p.cos.data(), p.sin.data(), n);
    for (int64_t k = 0; k <= n / 2; ++k) power[k] = re[k] * re[k] + im[k] * im[k];

    for (int64_t l = 0; l < used; ++l) {
      const int64_t f = f0 + l;
      if (spec.Mel > 0) {
        for (int64_t b = 0; b < bins; ++b) {
          const filt& band = p.filts[b];
          double e = 0;
          for (size_t k = 0; k < band.w.size(); ++k) {
            e += static_cast<double>(band.w[k]) * power[band.lo + static_cast<int64_t>(k)][l];
          }
          energy[b] = e;
        }
      } else {
        for (int64_t b = 0; b < bins; ++b) energy[b] = power[p.lo + b][l];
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
        for (int64_t b = 0; b < bins; ++b) {
          out[b] = static_cast<float>(std::log(energy[b] + 1e-10));
        }
      }
    }
  }
}

}  // namespace vorn::features::VORN_FRAMES_NS
