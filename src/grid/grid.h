// The detector's analysis windows laid over a recording at 8000 Hz.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/maybe_owned.h"
#include "features/settings.h"

namespace vorn::grid {

// The window starts for n samples: 0, StepSamples, ... up to the first
// window that reaches the end, so every sample lies in some window.
std::vector<int64_t> Starts(int64_t n);

// How many samples n samples must be padded to with zeros so that the last
// window and its last frame are whole: n itself when they already are.
int64_t PaddedLength(int64_t n, const features::Spec& spec);

// The samples, long enough for the last window's last frame: a view of the
// caller's samples when they already are (no copy), otherwise a new list
// holding them followed by zeros. The spec must be valid (aborts otherwise).
MaybeOwned<float> Pad(std::span<const float> samples, const features::Spec& spec);

}  // namespace vorn::grid
