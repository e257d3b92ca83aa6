// Cost of the signal front end per hour of audio: resampling to 8 kHz from
// the common recorder rates, and the embedded model's spectrogram, each on
// one minute of white noise on one thread. "s_per_audio_h" is the wall time
// one hour of audio would take; "x_realtime" is audio seconds per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "features/compute.h"
#include "resample/resample.h"

namespace {

constexpr double seconds = 60;

std::vector<float> noise(int64_t rate) {
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(static_cast<size_t>(rate * seconds));
  for (float& v : x) v = u(gen);
  return x;
}

void report(benchmark::State& state) {
  state.counters["s_per_audio_h"] = benchmark::Counter(
      seconds / 3600, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Resample(benchmark::State& state) {
  const int64_t rate = state.range(0);
  const std::vector<float> x = noise(rate);
  (void)vorn::resample::To8k(x, rate);  // the filter's design is a one-off, not timed
  for (auto _ : state) {
    auto y = vorn::resample::To8k(x, rate);
    benchmark::DoNotOptimize(y->view().data());
  }
  report(state);
}
BENCHMARK(BM_Resample)->Arg(16000)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond);

void BM_Spectrogram(benchmark::State& state) {
  vorn::features::Spec spec;
  spec.SampleRate = 8000, spec.NFFT = 256, spec.Hop = 125, spec.FMin = 150, spec.FMax = 3625;
  spec.Compress = "log", spec.LogFloor = 1e-6;
  const std::vector<float> x = noise(8000);
  for (auto _ : state) {
    vorn::features::Matrix m = vorn::features::Compute(x, spec);
    benchmark::DoNotOptimize(m.Data.data());
  }
  report(state);
}
BENCHMARK(BM_Spectrogram)->Unit(benchmark::kMillisecond);

}  // namespace
