#include "pipeline/blocks.h"

#include <algorithm>

#include "base/workshare.h"
#include "features/compute.h"
#include "grid/grid.h"

namespace vorn::pipeline {
namespace {

constexpr int64_t kPieceFrames = 1024;

}  // namespace

FeatureStream::FeatureStream(const features::Spec& spec, int64_t blockSamples)
    : spec_(spec),
      blockSamples_(std::max<int64_t>(blockSamples, 1)),
      whole_(spec.Compress == "pcen") {}

void FeatureStream::compute(int64_t length, features::Matrix& rows) {
  // The kept samples begin at frame next_; frames there are the same
  // frames, since a frame reads only its own NFFT samples.
  const int64_t frames = spec_.NumFrames(length);
  rows.Frames = frames;
  rows.Bins = spec_.Bins();
  rows.Data.resize(static_cast<size_t>(frames * rows.Bins));  // every row is computed below
  if (whole_) {
    rows = features::Compute(y_, length, spec_);
  } else {
    // Pieces of frames, each computed on its own samples, so that idle
    // workers can take many of them; a frame reads only its own samples.
    const int64_t pieces = (frames + kPieceFrames - 1) / kPieceFrames;
    const std::span<const float> y(y_);
    ParallelFor(pieces, [&](int64_t k) {
      const int64_t f0 = k * kPieceFrames, f1 = std::min(frames, f0 + kPieceFrames);
      const int64_t from = f0 * spec_.Hop;
      const int64_t to = (f1 - 1) * spec_.Hop + spec_.NFFT;  // past the piece's last frame
      const int64_t have = std::clamp<int64_t>(std::ssize(y) - from, 0, to - from);
      const features::Matrix part = features::Compute(
          y.subspan(static_cast<size_t>(from), static_cast<size_t>(have)), to - from, spec_);
      std::copy(part.Data.begin(), part.Data.end(), rows.Data.begin() + f0 * rows.Bins);
    });
  }
  next_ += rows.Frames;
  const auto drop = std::min<int64_t>(rows.Frames * spec_.Hop, std::ssize(y_));
  y_.erase(y_.begin(), y_.begin() + static_cast<std::ptrdiff_t>(drop));
  counted_ = y_.size();
}

void FeatureStream::Push(std::span<const float> at8k, features::Matrix& rows) {
  y_.insert(y_.end(), at8k.begin(), at8k.end());
  Pushed(rows);
}

void FeatureStream::Pushed(features::Matrix& rows) {
  rows.Frames = 0;
  rows.Bins = spec_.Bins();
  rows.Data.clear();
  n_ += static_cast<int64_t>(y_.size() - counted_);
  counted_ = y_.size();
  if (whole_ || std::ssize(y_) < blockSamples_) return;
  compute(std::ssize(y_), rows);
}

void FeatureStream::Finish(features::Matrix& rows) {
  n_ += static_cast<int64_t>(y_.size() - counted_);
  counted_ = y_.size();
  // The zeros that complete the last window are implied, never stored.
  const int64_t padded = grid::PaddedLength(n_, spec_);
  compute(padded - next_ * spec_.Hop, rows);
}

}  // namespace vorn::pipeline
