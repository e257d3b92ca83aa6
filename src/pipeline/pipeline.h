// The whole signal front end for one recording.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/decoded.h"
#include "base/error.h"
#include "features/matrix.h"
#include "features/settings.h"

namespace vorn::pipeline {

struct FeatureGrid {
  features::Matrix Matrix;
  std::vector<int64_t> Starts;  // window starts, in samples at 8000 Hz, ascending
};

// Resamples to 8000 Hz, lays the window grid over the samples, pads them so
// the last window is whole and computes the feature matrix. Fails only for
// an unsupported sample rate (the resampler's error, unchanged).
Result<FeatureGrid> Features(const audio::Decoded& audio, const features::Spec& spec);

// The same, releasing audio's samples as soon as they have been resampled,
// so a long recording is not held twice.
Result<FeatureGrid> Features(audio::Decoded&& audio, const features::Spec& spec);

}  // namespace vorn::pipeline
