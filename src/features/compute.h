// The spectrogram the detector's features are made of.
#pragma once

#include <span>

#include "features/matrix.h"
#include "features/spec.h"

namespace vorn::features {

// The compressed band energies of samples at spec.SampleRate: one row per
// frame (NumFrames of them) and one column per band. The spec must be valid;
// an invalid one aborts the program, since only a model's spec, already
// validated when the model loaded, is ever handed here.
Matrix Compute(std::span<const float> samples, const Spec& spec);

}  // namespace vorn::features
