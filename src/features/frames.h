// The two builds of the frame-group spectrogram (frames_impl.h).
#pragma once

#include <cstdint>
#include <span>

#include "features/matrix.h"
#include "features/plan.h"

namespace vorn::features {

// Frames [first, last) into m, with the plain build or the AVX2 build.
void computeFramesPlain(std::span<const float> samples, const Spec& spec, const plan& p,
                        int64_t first, int64_t last, Matrix& m);
void computeFramesAvx2(std::span<const float> samples, const Spec& spec, const plan& p,
                       int64_t first, int64_t last, Matrix& m);

// Makes Compute use the plain build even where the processor has AVX2 (for tests).
void ForcePlainFrames(bool plain);

}  // namespace vorn::features
