// The spectrogram of a recording at 8000 Hz that arrives in pieces.
#pragma once

#include <cstdint>
#include <span>

#include "base/buffer.h"
#include "features/matrix.h"
#include "features/settings.h"

namespace vorn::pipeline {

// Computes the feature matrix of Features piece by piece: the rows, all
// taken together in order, are Features' matrix bit for bit, however the
// samples were cut. Only the samples that later frames still need are
// kept, except with PCEN compression, whose smoother runs through the whole
// recording: then every sample is kept and the rows come at the end.
class FeatureStream {
 public:
  // blockSamples: rows are computed once this many samples wait (fewer
  // make more, smaller blocks of work).
  FeatureStream(const features::Spec& spec, int64_t blockSamples);

  // The next samples at 8000 Hz. rows receives the frames that are
  // complete, if enough samples have come (else it is left with no rows).
  void Push(std::span<const float> at8k, features::Matrix& rows);
  // The same for samples the caller has appended to Input() itself.
  void Pushed(features::Matrix& rows);
  // The samples waiting for their frames, to append new ones to.
  Buffer<float>& Input() { return y_; }
  // The samples have ended: the last rows, up to the padded end of the grid.
  void Finish(features::Matrix& rows);

  // Samples received so far.
  int64_t Samples() const { return n_; }

 private:
  void compute(int64_t length, features::Matrix& rows);

  features::Spec spec_;
  int64_t blockSamples_;
  bool whole_;          // PCEN: everything at the end
  Buffer<float> y_;     // samples from frame next_ on
  int64_t n_ = 0;       // samples received, but for those appended to y_ since
  size_t counted_ = 0;  // the part of y_ counted in n_
  int64_t next_ = 0;    // the next frame
};

}  // namespace vorn::pipeline
