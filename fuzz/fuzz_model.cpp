// Any bytes as a model file: LoadCNN, and for a model that loads, what the
// program does with it: features of a short recording computed with the
// model's own specification, the forward pass over them and the labelling
// of a call.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <spanstream>

#include "model/cnn.h"
#include "pipeline/pipeline.h"

namespace {

// A model whose feature settings or network would need more than
// this many values for the test recording is loaded but not run: its cost
// is set by the header's sizes, which the developers choose for the one
// embedded model.
constexpr int64_t kMaxValues = int64_t{1} << 24;

// 7.5 s at 8000 Hz, two windows: a tone of rising frequency over a little
// pseudo-random noise.
vorn::audio::Decoded recording() {
  vorn::audio::Decoded d;
  d.Rate = 8000;
  d.Channels = 1;
  d.Duration = 7.5;
  d.Samples.resize(60000);
  uint32_t state = 1;
  for (size_t i = 0; i < d.Samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 8000;
    d.Samples[i] = static_cast<float>(0.3 * __builtin_sin(6.283185307179586 * (300 + 200 * t) * t) +
                                      1e-3 * (static_cast<double>(state >> 8) / (1 << 24) - 0.5));
  }
  return d;
}

bool affordable(const vorn::model::CNN& m) {
  const vorn::features::Spec s = m.Spec();
  if (s.NFFT > (1 << 16) || s.Mel > (1 << 12)) return false;
  const int64_t frames = s.NumFrames(60000 + 40000 + s.NFFT), bins = m.Header().Arch.Bins;
  int64_t work, T = frames, F = bins;
  if (__builtin_mul_overflow(frames, bins, &work) || work > kMaxValues) return false;
  for (const auto& l : m.Layers()) {
    if (__builtin_mul_overflow(l.out, T * F, &work) || work > kMaxValues) return false;
    T /= l.timePool;
    F /= l.freqPool;
  }
  return m.Hidden() <= kMaxValues / (frames + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ispanstream in(std::span(reinterpret_cast<const char*>(data), size));
  auto loaded = vorn::model::LoadCNN(in);
  if (!loaded) return 0;
  const vorn::model::CNN& m = *loaded;
  if (!affordable(m)) return 0;

  static const vorn::audio::Decoded audio = recording();
  auto grid = vorn::pipeline::Features(audio, m.Spec());
  if (!grid) std::abort();  // 8000 Hz is always supported
  const vorn::features::Matrix& x = grid->Matrix;
  const auto n = static_cast<int64_t>(grid->Starts.size());

  auto probs = m.Windows(x, n);
  auto scores = m.WindowFeats(x, n);
  // The two agree bit for bit (weights that overflow give NaN, which
  // compares unequal to itself).
  if (std::ssize(probs) != n || std::ssize(scores.Probs) != n || std::ssize(scores.Feats) != n ||
      std::memcmp(probs.data(), scores.Probs.data(), sizeof probs[0] * probs.size()) != 0) {
    std::abort();
  }
  (void)m.Label(x, probs, 0, n - 1);
  (void)m.LabelFeats(scores.Probs, scores.Feats, 0, n - 1);
  return 0;
}
