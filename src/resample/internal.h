// The resampler's parts, visible to its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/buffer.h"

namespace vorn::resample {

// One designed polyphase filter for the ratio up/down; immutable once built.
struct filter {
  int64_t up = 0, down = 0;
  int64_t nj = 0;         // taps per phase
  int64_t preRemove = 0;  // leading outputs of the full-length filtering that are dropped
  int64_t prePad = 0;     // zeros conceptually put in front of the prototype
  // up phases of nj taps each, phase p at [p * nj, (p + 1) * nj), every phase
  // holding its taps last to first so that each output is one forward dot
  // product over contiguous taps and contiguous samples.
  std::vector<float> rev;

  // Where output i reads: the phase it takes and the input paired with
  // that phase's tap 0, which lies before the samples for the first few
  // outputs. For one phase (up = 1) first is down * i + first of output 0.
  struct reach {
    int64_t phase, first;
  };
  reach input(int64_t i) const {
    // c is the up-sampled position of the newest input the filter reaches.
    const int64_t c = down * (i + preRemove) - prePad;
    return {c % up, c / up - nj + 1};
  }

  std::span<const float> phase(int64_t p) const {
    return std::span<const float>(rev).subspan(static_cast<size_t>(p * nj),
                                               static_cast<size_t>(nj));
  }
};

// The resampled samples: ceil(n * up / down) of them, aligned in time with the
// input, the signal taken as zero outside it.
Buffer<float> poly(std::span<const float> x, int64_t up, int64_t down);
// The cached filter for up/down, designed on first use. The reference stays
// valid for the life of the process.
const filter& get(int64_t up, int64_t down);
// The Kaiser-windowed (beta 5) sinc prototype: 20 * max(up, down) + 1 taps
// summing to up.
std::vector<double> design(int64_t up, int64_t down);
// The modified Bessel function of the first kind of order 0.
double bessel0(double x);
int64_t gcd(int64_t a, int64_t b);
// The dot product of taps and the first taps.size() samples, in four partial
// sums (see dot.cpp for the order).
float dot(std::span<const float> taps, std::span<const float> samples);
// Four dot products of n taps each, out[k] = dot of taps[k] and samples[k],
// with exactly dot's order of operations.
void dot4(const float* const taps[4], const float* const samples[4], size_t n, float out[4]);

// How many filters get has designed in this process; for tests.
int64_t designCount();

}  // namespace vorn::resample
