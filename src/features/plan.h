// The working record of one Compute call and the steps it is built from;
// visible to the package's tests.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "features/settings.h"

namespace vorn::features {

// One mel band: weights for the FFT bins lo, lo + 1, ...
struct filt {
  int64_t lo = 0;
  std::vector<float> w;
};

struct plan {
  Spec spec;
  std::vector<double> win;       // NFFT taps of the periodic Hann window
  std::vector<double> cos, sin;  // NFFT / 2 twiddle factors each
  std::vector<int64_t> rev;      // bit-reversal permutation of 0 .. NFFT - 1
  int64_t bins = 0;              // output bands
  int64_t lo = 0;                // first FFT bin of the band (linear mode)
  std::vector<filt> filts;       // one per band (mel mode)
};

// The plan for a valid spec.
plan newPlan(const Spec& spec);
// The mel bands of a spec with Mel > 0.
std::vector<filt> melFilters(const Spec& spec);
// In-place forward transform of re + i im, which hold the input in
// bit-reversed order; cos and sin are the plan's twiddle tables.
void fft(std::span<double> re, std::span<double> im, std::span<const double> cos,
         std::span<const double> sin);
double hz2mel(double hz);
double mel2hz(double mel);

}  // namespace vorn::features
