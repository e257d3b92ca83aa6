#include "pipeline/blocks.h"

#include <algorithm>

#include "features/compute.h"
#include "grid/grid.h"

namespace vorn::pipeline {

FeatureStream::FeatureStream(const features::Spec& spec, int64_t blockSamples)
    : spec_(spec),
      blockSamples_(std::max<int64_t>(blockSamples, 1)),
      whole_(spec.Compress == "pcen") {}

void FeatureStream::compute(int64_t length, features::Matrix& rows) {
  // The kept samples begin at frame next_; frames there are the same
  // frames, since a frame reads only its own NFFT samples.
  rows = features::Compute(y_, length, spec_);
  next_ += rows.Frames;
  const auto drop = std::min<int64_t>(rows.Frames * spec_.Hop, std::ssize(y_));
  y_.erase(y_.begin(), y_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void FeatureStream::Push(std::span<const float> at8k, features::Matrix& rows) {
  rows = features::Matrix{0, spec_.Bins(), {}};
  y_.insert(y_.end(), at8k.begin(), at8k.end());
  n_ += static_cast<int64_t>(at8k.size());
  if (whole_ || std::ssize(y_) < blockSamples_) return;
  compute(std::ssize(y_), rows);
}

void FeatureStream::Finish(features::Matrix& rows) {
  // The zeros that complete the last window are implied, never stored.
  const int64_t padded = grid::PaddedLength(n_, spec_);
  compute(padded - next_ * spec_.Hop, rows);
}

}  // namespace vorn::pipeline
