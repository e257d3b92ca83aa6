// The two builds of the frame-group spectrogram (frames_impl.h): the plain
// one and the one built for AVX2. Their input is plain numbers and arrays,
// so the AVX2 build needs no inline code of other headers.
#pragma once

#include <cstdint>

namespace vorn::features {

// One mel band: count weights w for the FFT bins lo, lo + 1, ...
struct bandView {
  int64_t lo = 0, count = 0;
  const float* w = nullptr;
};

// One Compute call as the frame-group code reads it.
struct framesJob {
  const float* samples = nullptr;  // the samples present
  int64_t have = 0;                // how many; past them the signal is zeros
  int64_t nfft = 0, hop = 0;
  int64_t bins = 0;              // output bands
  const double* win = nullptr;   // nfft taps of the window
  const int64_t* rev = nullptr;  // bit-reversal permutation of 0 .. nfft - 1
  const double* cos = nullptr;   // nfft / 2 twiddle factors each
  const double* sin = nullptr;
  const bandView* mel = nullptr;  // bins mel bands, or null for linear bins
  int64_t lo = 0;                 // first FFT bin of the linear band
  bool pcen = false;              // PCEN compression, else log
  double pcenS = 0, pcenA = 0, pcenD = 0, pcenR = 0, pcenEps = 0;
  double logFloor = 0;   // floor of the log; 0 or less adds 1e-10
  float* out = nullptr;  // frame f at out[f * bins ..]
};

// Frames [first, last) of the job. PCEN carries its smoother from frame to
// frame in frame order, so with PCEN this must be called once for all
// frames.
namespace plain {
void computeFrames(const framesJob& job, int64_t first, int64_t last);
}
namespace avx2 {
void computeFrames(const framesJob& job, int64_t first, int64_t last);
}

}  // namespace vorn::features
