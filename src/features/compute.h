// The spectrogram the detector's features are made of.
#pragma once

#include <cstdint>
#include <span>

#include "features/matrix.h"
#include "features/settings.h"

namespace vorn::features {

// The compressed band energies of samples at spec.SampleRate: one row per
// frame (NumFrames of them) and one column per band. The spec must be valid;
// an invalid one aborts the program, since only a model's spec, already
// validated when the model loaded, is ever handed here.
Matrix Compute(std::span<const float> samples, const Spec& spec);

// The same for the samples followed by zeros up to length (at least their
// own size), without building the longer list.
Matrix Compute(std::span<const float> samples, int64_t length, const Spec& spec);

}  // namespace vorn::features
