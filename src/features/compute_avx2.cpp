// The frame-group spectrogram built for AVX2: four doubles a register, so
// one instruction serves the four frames of a group. Built with -mavx2 only
// (no fused multiply-add); chosen at run time where the processor has AVX2.
#if defined(__FMA__)
#error "compute_avx2.cpp must be built without FMA: a fused multiply-add changes results"
#endif

#define VORN_FRAMES_NS avx2
#include "features/frames.h"
#include "features/frames_impl.h"

namespace vorn::features {

void computeFramesAvx2(std::span<const float> samples, const Spec& spec, const plan& p,
                       int64_t first, int64_t last, Matrix& m) {
  avx2::computeFrames(samples, spec, p, first, last, m);
}

}  // namespace vorn::features
