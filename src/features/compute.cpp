// The spectrogram: periodic-Hann frames, power spectrum, band selection or
// mel filter bank, then log or PCEN compression. Every intermediate is a
// 64-bit float; only the stored values are rounded to 32 bits.
#include "features/compute.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "base/sys.h"
#include "base/workshare.h"
#include "features/frames.h"
#include "features/plan.h"

#define VORN_FRAMES_NS plain
#include "features/frames_impl.h"

namespace vorn::features {

namespace {

// Frames per block of work. Frames are independent unless PCEN links them,
// so blocks of a long recording can run on idle cores; the values do not
// depend on how the frames are split.
constexpr int64_t kBlockFrames = 4096;

std::atomic<bool> forcePlain{false};

using FramesFn = void (*)(std::span<const float>, const Spec&, const plan&, int64_t, int64_t,
                          Matrix&);

FramesFn framesFn() {
#ifdef VORN_AVX2_FRAMES
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && !forcePlain.load(std::memory_order_relaxed)) return computeFramesAvx2;
#endif
  return computeFramesPlain;
}

}  // namespace

void computeFramesPlain(std::span<const float> samples, const Spec& spec, const plan& p,
                        int64_t first, int64_t last, Matrix& m) {
  plain::computeFrames(samples, spec, p, first, last, m);
}

void ForcePlainFrames(bool plain) { forcePlain.store(plain, std::memory_order_relaxed); }

Matrix Compute(std::span<const float> samples, const Spec& spec) {
  return Compute(samples, static_cast<int64_t>(samples.size()), spec);
}

Matrix Compute(std::span<const float> samples, int64_t length, const Spec& spec) {
  if (auto err = spec.Validate()) Abort(err->Message());
  if (length < static_cast<int64_t>(samples.size())) Abort("features: length below the samples");
  const plan p = newPlan(spec);
  Matrix m;
  m.Frames = spec.NumFrames(length);
  m.Bins = p.bins;
  m.Data.resize(static_cast<size_t>(m.Frames * m.Bins));  // every value is computed below
  const FramesFn frames = framesFn();
  if (spec.Compress == "pcen") {
    frames(samples, spec, p, 0, m.Frames, m);
    return m;
  }
  ParallelFor((m.Frames + kBlockFrames - 1) / kBlockFrames, [&](int64_t block) {
    const int64_t first = block * kBlockFrames;
    frames(samples, spec, p, first, std::min(m.Frames, first + kBlockFrames), m);
  });
  return m;
}

}  // namespace vorn::features
