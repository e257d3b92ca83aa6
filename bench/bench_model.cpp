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
#include "model/kernels.h"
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

// One 3x3 convolution layer of the embedded model on a chunk (1024 frames
// plus margins before pooling), with the dispatched kernels (avx2 where the
// processor has it) and with the plain ones forced: in, out, T, F.
void convLayer(benchmark::State& state, bool plain) {
  const int64_t in = state.range(0), out = state.range(1), T = state.range(2), F = state.range(3);
  vorn::model::testing::Rng rng(3);
  const auto x = vorn::model::testing::randomValues(rng, in * T * F, 2);
  const auto w = vorn::model::testing::randomValues(rng, out * in * 9, 0.3);
  const auto b = vorn::model::testing::randomValues(rng, out, 0.1);
  std::vector<float> y(out * T * F);
  vorn::model::ForcePlainKernels(plain);
  state.SetLabel(vorn::model::KernelPath());
  for (auto _ : state) {
    vorn::model::conv3x3(x.data(), in, T, F, w.data(), b.data(), out, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  vorn::model::ForcePlainKernels(false);
  // Nine multiplies and nine adds per input channel and output, and the bias.
  const double flops = static_cast<double>(out * T * F) * (18 * in + 1);
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_Conv(benchmark::State& state) { convLayer(state, false); }
void BM_ConvPlain(benchmark::State& state) { convLayer(state, true); }
#define VORN_LAYERS             \
  Args({1, 16, 1056, 112})      \
      ->Args({16, 32, 528, 56}) \
      ->Args({32, 32, 264, 28}) \
      ->Args({32, 64, 264, 14})
BENCHMARK(BM_Conv)->VORN_LAYERS->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvPlain)->VORN_LAYERS->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
