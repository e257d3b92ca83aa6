// The spectrogram of a run of frames, four frames at a time: each lane of
// the working arrays is one frame and takes exactly the operations of the
// one-frame transform, so the values do not depend on the grouping. Included
// by compute.cpp and by compute_avx2.cpp, which builds the same code for
// AVX2 (four doubles a register) under another namespace.
//
// Everything this code uses it defines in that namespace, or takes from
// the C library (pow, log), so the AVX2 build shares no inline code with
// the plain one.
//
// Before including, define VORN_FRAMES_NS as the namespace to put it in.
#include <cmath>
#include <new>

#include "features/frames.h"

namespace vorn::features::VORN_FRAMES_NS {
namespace {

constexpr int64_t kLanes = 4;

// One value of each of the four frames of a group. The compiler's vector
// type does every operation lane by lane, exactly as on single doubles.
typedef double lanes __attribute__((vector_size(kLanes * sizeof(double))));

// n zeroed values that free themselves.
template <typename T>
struct scratch {
  T* p;
  explicit scratch(int64_t n) : p(new T[static_cast<size_t>(n)]()) {}
  ~scratch() { delete[] p; }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
};

// The transform of fft() on four frames at once.
void fftLanes(lanes* re, lanes* im, const double* cos, const double* sin, int64_t n) {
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

}  // namespace

void computeFrames(const framesJob& job, int64_t first, int64_t last) {
  const int64_t n = job.nfft;
  const int64_t bins = job.bins;
  const int64_t have = job.have;

  // Working buffers, allocated once and reused for every group of frames.
  scratch<lanes> re(n), im(n), power(n / 2 + 1);
  scratch<double> energy(bins), smooth(job.pcen ? bins : 0);
  scratch<float> tails(n * kLanes);  // frames reaching past the samples
  const double pcenDR = job.pcen ? pow(job.pcenD, job.pcenR) : 0;

  for (int64_t f0 = first; f0 < last; f0 += kLanes) {
    const int64_t used = last - f0 < kLanes ? last - f0 : kLanes;
    // Unused lanes of the last group repeat its first frame; they are never stored.
    const float* x[kLanes];
    for (int64_t l = 0; l < kLanes; ++l) {
      const int64_t at = (f0 + (l < used ? l : 0)) * job.hop;
      x[l] = job.samples + at;
      if (at + n > have) {
        float* tail = tails.p + l * n;
        for (int64_t j = 0; j < n; ++j) tail[j] = at + j < have ? job.samples[at + j] : 0.0f;
        x[l] = tail;
      }
    }
    // Window and scatter into bit-reversed order in one pass.
    for (int64_t j = 0; j < n; ++j) {
      const double w = job.win[j];
      re.p[job.rev[j]] = lanes{static_cast<double>(x[0][j]) * w, static_cast<double>(x[1][j]) * w,
                               static_cast<double>(x[2][j]) * w, static_cast<double>(x[3][j]) * w};
      im.p[job.rev[j]] = lanes{0, 0, 0, 0};
    }
    fftLanes(re.p, im.p, job.cos, job.sin, n);
    for (int64_t k = 0; k <= n / 2; ++k) power.p[k] = re.p[k] * re.p[k] + im.p[k] * im.p[k];

    for (int64_t l = 0; l < used; ++l) {
      const int64_t f = f0 + l;
      if (job.mel) {
        for (int64_t b = 0; b < bins; ++b) {
          const bandView& band = job.mel[b];
          double e = 0;
          for (int64_t k = 0; k < band.count; ++k) {
            e += static_cast<double>(band.w[k]) * power.p[band.lo + k][l];
          }
          energy.p[b] = e;
        }
      } else {
        for (int64_t b = 0; b < bins; ++b) energy.p[b] = power.p[job.lo + b][l];
      }

      float* out = job.out + f * bins;
      if (job.pcen) {
        // The smoother starts at the first frame's energy and includes the current frame.
        for (int64_t b = 0; b < bins; ++b) {
          smooth.p[b] =
              f == 0 ? energy.p[b] : job.pcenS * energy.p[b] + (1 - job.pcenS) * smooth.p[b];
          const double gain = pow(job.pcenEps + smooth.p[b], -job.pcenA);
          out[b] = static_cast<float>(pow(energy.p[b] * gain + job.pcenD, job.pcenR) - pcenDR);
        }
      } else if (job.logFloor > 0) {
        for (int64_t b = 0; b < bins; ++b) {
          const double e = energy.p[b];
          // std::max(e, floor): e unless e < floor.
          out[b] = static_cast<float>(log(e < job.logFloor ? job.logFloor : e));
        }
      } else {
        for (int64_t b = 0; b < bins; ++b) out[b] = static_cast<float>(log(energy.p[b] + 1e-10));
      }
    }
  }
}

}  // namespace vorn::features::VORN_FRAMES_NS
