#include "pipeline/pipeline.h"

#include "features/compute.h"
#include "grid/grid.h"
#include "resample/resample.h"

namespace vorn::pipeline {

Result<FeatureGrid> Features(const audio::Decoded& audio, const features::Spec& spec) {
  FeatureGrid out;
  {
    // At 8000 Hz both stages may borrow, so the caller's samples reach
    // Compute uncopied unless padding is needed.
    Result<MaybeOwned<float>> at8k = resample::To8k(audio.Samples, audio.Rate);
    if (!at8k) return std::unexpected(at8k.error());
    out.Starts = grid::Starts(static_cast<int64_t>(at8k->size()));
    MaybeOwned<float> padded = grid::Pad(at8k->view(), spec);
    if (padded.owned()) *at8k = MaybeOwned<float>();  // the padded copy replaces it
    out.Matrix = features::Compute(padded.view(), spec);
  }
  return out;
}

}  // namespace vorn::pipeline
