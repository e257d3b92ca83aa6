// The description of the acoustic features a model was trained on, and the
// geometry of the detector's analysis windows that follows from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace vorn::features {

// Distance between the starts of consecutive analysis windows, in samples at 8 kHz (2.5 s).
inline constexpr int64_t StepSamples = 20000;
// Length of one analysis window, in samples at 8 kHz (5 s).
inline constexpr int64_t WindowSamples = 2 * StepSamples;

struct Spec {
  int64_t SampleRate = 0;  // Hz of the samples handed to Compute
  int64_t NFFT = 0;        // frame length and transform size; a power of two, at least 4
  int64_t Hop = 0;         // advance between frames; a positive divisor of StepSamples
  double FMin = 0;         // lower band edge in Hz, inclusive
  double FMax = 0;         // upper band edge in Hz, inclusive
  int64_t Mel = 0;         // number of mel bands; 0 or less selects linear FFT bins
  std::string Compress;    // "log" or "pcen"
  double LogFloor = 0;     // floor of the log; 0 or less adds 1e-10 instead
  double PcenS = 0;        // PCEN smoothing coefficient
  double PcenA = 0;        // PCEN gain exponent
  double PcenD = 0;        // PCEN bias
  double PcenR = 0;        // PCEN root
  double PcenEps = 0;      // PCEN epsilon added to the smoother

  // The first problem with the specification, or nothing when it is usable.
  std::optional<Error> Validate() const;
  // The window step in frames.
  int64_t Off() const { return StepSamples / Hop; }
  // The window length in frames.
  int64_t W() const { return 2 * Off(); }
  // The number of frequency bands Compute yields: Mel in mel mode, else the
  // FFT bins from FMin to FMax. For a spec whose band passed Validate.
  int64_t Bins() const;
  // The FFT bins whose frequency lies in [FMin, FMax], the bands of linear
  // mode: the first one and how many (0 and 0 when none does). Found
  // directly, not by a scan, since NFFT has no upper bound.
  struct binRange {
    int64_t lo = 0, count = 0;
  };
  binRange LinearBins() const;
  // Frames in n samples: frames start at sample 0, without centring or padding.
  int64_t NumFrames(int64_t n) const { return n < NFFT ? 0 : (n - NFFT) / Hop + 1; }
};

}  // namespace vorn::features
