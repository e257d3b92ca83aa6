/*
 * Lays overlapping windows over a recording and works out how many zeros must follow it for the
 * last window and its last frame to be whole.
 */
#include "grid/grid.h"

#include <algorithm>

#include "base/sys.h"

namespace vorn::grid {

using features::StepSamples;
using features::WindowSamples;

std::vector<int64_t> Starts(int64_t n) {
  std::vector<int64_t> starts;
  for (int64_t s = 0; s < n; s += StepSamples) {
    starts.push_back(s);
    if (s + WindowSamples >= n) break;
  }
  return starts;
}

int64_t PaddedLength(int64_t n, const features::Spec& spec) {
  // Must come before the divisions by spec.Hop below, which a zero Hop would break.
  if (auto err = spec.Validate()) Abort(err->Message());
  const std::vector<int64_t> starts = Starts(n);
  if (starts.empty()) return n;
  const int64_t last = starts.back();
  // The window's samples, and the sample after its last frame
  // (frame last / Hop + W - 1), whichever reaches further.
  const int64_t lastFrameEnd = (last / spec.Hop + spec.W() - 1) * spec.Hop + spec.NFFT;
  // With 40001 samples, Hop 125 and NFFT 256, the window ends at 60000 but the last frame at 479 *
  // 125 + 256 = 60131.
  return std::max({n, last + WindowSamples, lastFrameEnd});
}

MaybeOwned<float> Pad(std::span<const float> samples, const features::Spec& spec) {
  const int64_t n = static_cast<int64_t>(samples.size());
  const int64_t needed = PaddedLength(n, spec);
  // The view stays valid only while the caller's samples do.
  if (n >= needed) return MaybeOwned<float>::Borrow(samples);
  Buffer<float> padded(static_cast<size_t>(needed));
  std::fill(std::copy(samples.begin(), samples.end(), padded.begin()), padded.end(), 0.0f);
  return MaybeOwned<float>::Own(std::move(padded));
}

}  // namespace vorn::grid
