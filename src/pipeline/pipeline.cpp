#include "pipeline/pipeline.h"

#include "features/compute.h"
#include "grid/grid.h"
#include "resample/resample.h"

namespace vorn::pipeline {

namespace {

// The grid and the matrix of samples already at 8000 Hz. The zeros that
// complete the last window are implied, never stored.
FeatureGrid gridOf(std::span<const float> at8k, const features::Spec& spec) {
  FeatureGrid out;
  const auto n = static_cast<int64_t>(at8k.size());
  out.Starts = grid::Starts(n);
  out.Matrix = features::Compute(at8k, grid::PaddedLength(n, spec), spec);
  return out;
}

}  // namespace

Result<FeatureGrid> Features(const audio::Decoded& audio, const features::Spec& spec) {
  // At 8000 Hz the caller's samples reach Compute uncopied.
  Result<MaybeOwned<float>> at8k = resample::To8k(audio.Samples, audio.Rate);
  if (!at8k) return std::unexpected(at8k.error());
  return gridOf(at8k->view(), spec);
}

Result<FeatureGrid> Features(audio::Decoded&& audio, const features::Spec& spec) {
  Result<MaybeOwned<float>> at8k = resample::To8k(audio.Samples, audio.Rate);
  if (!at8k) return std::unexpected(at8k.error());
  if (at8k->owned()) Buffer<float>().swap(audio.Samples);
  return gridOf(at8k->view(), spec);
}

}  // namespace vorn::pipeline
