// The spectrogram: periodic-Hann frames, power spectrum, band selection or
// mel filter bank, then log or PCEN compression. Every intermediate is a
// 64-bit float; only the stored values are rounded to 32 bits.
#include "features/compute.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/cpu.h"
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

using FramesFn = void (*)(const framesJob&, int64_t, int64_t);

FramesFn framesFn() {
#ifdef VORN_AVX2
  if (cpu::UseAvx2()) return avx2::computeFrames;
#endif
  return plain::computeFrames;
}

}  // namespace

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
  std::vector<bandView> mel;
  for (const filt& band : p.filts) mel.push_back({band.lo, std::ssize(band.w), band.w.data()});
  const framesJob job{.samples = samples.data(),
                      .have = std::ssize(samples),
                      .nfft = spec.NFFT,
                      .hop = spec.Hop,
                      .bins = p.bins,
                      .win = p.win.data(),
                      .rev = p.rev.data(),
                      .cos = p.cos.data(),
                      .sin = p.sin.data(),
                      .mel = spec.Mel > 0 ? mel.data() : nullptr,
                      .lo = p.lo,
                      .pcen = spec.Compress == "pcen",
                      .pcenS = spec.PcenS,
                      .pcenA = spec.PcenA,
                      .pcenD = spec.PcenD,
                      .pcenR = spec.PcenR,
                      .pcenEps = spec.PcenEps,
                      .logFloor = spec.LogFloor,
                      .out = m.Data.data()};
  const FramesFn frames = framesFn();
  if (job.pcen) {
    frames(job, 0, m.Frames);
    return m;
  }
  ParallelFor((m.Frames + kBlockFrames - 1) / kBlockFrames, [&](int64_t block) {
    const int64_t first = block * kBlockFrames;
    frames(job, first, std::min(m.Frames, first + kBlockFrames));
  });
  return m;
}

}  // namespace vorn::features
