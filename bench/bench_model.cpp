// The forward pass of the embedded model (one thread), reported as audio
// seconds per wall second ("audio_s/s") and seconds per hour of audio.
//
// The matrix is ten minutes of synthetic features, or the float32 matrix
// (112 values per frame) in the file named by VORN_BENCH_MATRIX, which
// bench/model_vs_torch.py uses to time PyTorch on the same input.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "model/cnn.h"
#include "model/testing/model_writer.h"

namespace {

using vorn::features::Matrix;
using vorn::model::CNN;

constexpr double kFramesPerSecond = 8000.0 / 125;

const CNN& model() {
  static const auto loaded = vorn::model::loadEmbedded();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().Message().c_str());
    std::abort();
  }
  return dynamic_cast<const CNN&>(**loaded);
}

const Matrix& matrix() {
  static const Matrix m = [] {
    Matrix x;
    x.Bins = model().Header().Arch.Bins;
    if (const char* path = std::getenv("VORN_BENCH_MATRIX")) {
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      x.Data.resize(bytes.size() / 4);
      std::memcpy(x.Data.data(), bytes.data(), x.Data.size() * 4);
    } else {
      vorn::model::testing::Rng rng(1);
      x.Data = vorn::model::testing::randomValues(rng, 600 * 64 * x.Bins, 4);
      for (float& v : x.Data) v -= 9;
    }
    x.Frames = std::ssize(x.Data) / x.Bins;
    x.Data.resize(x.Frames * x.Bins);
    return x;
  }();
  return m;
}

void report(benchmark::State& state) {
  const double audio = static_cast<double>(matrix().Frames) / kFramesPerSecond;
  state.counters["audio_s/s"] =
      benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["frames"] = static_cast<double>(matrix().Frames);
}

void BM_WindowFeats(benchmark::State& state) {
  const Matrix& x = matrix();
  const int64_t n = (x.Frames - 320) / 160 + 1;
  for (auto _ : state) benchmark::DoNotOptimize(model().WindowFeats(x, n));
  report(state);
}
BENCHMARK(BM_WindowFeats)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass with the reference kernels, for the speed-up of the fast ones.
void BM_StepsReference(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(model().steps(matrix(), CNN::kChunk, CNN::kMargin, true));
  }
  report(state);
}
BENCHMARK(BM_StepsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
