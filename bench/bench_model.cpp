// The forward pass of the embedded model (one thread), reported as audio
// seconds per wall second ("audio_s/s") and seconds per hour of audio
// ("s/audio_h"), with the kernels the processor gets (the label names the
// path) and with the plain kernels forced; the fused convolution layers
// alone in GFLOP/s; and the processor's own rate of 8-lane multiplies and adds
// without fused multiply-add, the ceiling for those figures.
//
// The matrix is ten minutes of synthetic features, or the float32 matrix
// (112 values per frame) in the file named by VORN_BENCH_MATRIX, which
// bench/model_vs_torch.py uses to time PyTorch on the same input.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/sys.h"
#include "base/workshare.h"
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
      const auto v = vorn::model::testing::randomValues(rng, 600 * 64 * x.Bins, 4);
      x.Data.assign(v.begin(), v.end());
      for (float& v : x.Data) v -= 9;
    }
    x.Frames = std::ssize(x.Data) / x.Bins;
    x.Data.resize(x.Frames * x.Bins);
    return x;
  }();
  return m;
}

// Multiplies and adds of the convolution layers in one chunked pass over
// the matrix: nine of each per input channel and output, and the bias.
double convFlops(const CNN& m, int64_t frames) {
  double flops = 0;
  const int64_t T1 = frames / m.TPool();
  for (int64_t s = 0; s < T1 * m.TPool(); s += CNN::kChunk) {
    const int64_t e = std::min(frames, s + CNN::kChunk);
    int64_t T = std::min(frames, e + CNN::kMargin) - std::max<int64_t>(0, s - CNN::kMargin);
    int64_t F = m.Header().Arch.Bins;
    for (const vorn::model::layer& l : m.Layers()) {
      flops += static_cast<double>(l.out * T * F) * static_cast<double>(18 * l.in + 1);
      T /= l.timePool;
      F /= l.freqPool;
    }
  }
  return flops;
}

void report(benchmark::State& state) {
  const double audio = static_cast<double>(matrix().Frames) / kFramesPerSecond;
  state.counters["audio_s/s"] =
      benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["s/audio_h"] = benchmark::Counter(
      audio / 3600, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["frames"] = static_cast<double>(matrix().Frames);
}

void windowFeats(benchmark::State& state, bool plain) {
  const Matrix& x = matrix();
  const int64_t n = (x.Frames - 320) / 160 + 1;
  vorn::cpu::ForcePlain(plain);
  state.SetLabel(vorn::model::KernelPath());
  for (auto _ : state) benchmark::DoNotOptimize(model().WindowFeats(x, n));
  vorn::cpu::ForcePlain(false);
  report(state);
  // The convolution work over the whole pass's time: a lower bound on the
  // layers' own rate.
  state.counters["conv_GFLOP/s"] = benchmark::Counter(
      convFlops(model(), x.Frames) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_WindowFeats(benchmark::State& state) { windowFeats(state, false); }
void BM_WindowFeatsPlain(benchmark::State& state) { windowFeats(state, true); }
BENCHMARK(BM_WindowFeats)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WindowFeatsPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pass with its chunks shared by threads: the caller and range(0) - 1
// helpers, as a batch run's idle workers share a long recording.
void BM_WindowFeatsThreads(benchmark::State& state) {
  const Matrix& x = matrix();
  const int64_t n = (x.Frames - 320) / 160 + 1;
  vorn::WorkShare share;
  std::vector<std::thread> helpers;
  for (int64_t i = 1; i < state.range(0); ++i) helpers.emplace_back([&] { share.Help(); });
  {
    vorn::UseWorkShare use(&share);
    state.SetLabel(vorn::model::KernelPath());
    for (auto _ : state) benchmark::DoNotOptimize(model().WindowFeats(x, n));
  }
  share.Stop();
  for (auto& h : helpers) h.join();
  report(state);
}
// 1, 2, 4 … threads and the processors of this machine.
void threadCounts(benchmark::internal::Benchmark* b) {
  const int cpus = vorn::NumCPU();
  for (int n = 1; n < cpus; n *= 2) b->Arg(n);
  b->Arg(cpus);
}
BENCHMARK(BM_WindowFeatsThreads)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass with the reference kernels, for the speed-up of the fast ones.
void BM_StepsReference(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(model().steps(matrix(), CNN::kChunk, CNN::kMargin, true));
  }
  report(state);
}
BENCHMARK(BM_StepsReference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One fused layer (convolution, bias, ReLU and pooling) of the embedded
// model on a chunk (1024 frames plus margins before pooling), the input
// padded and laid out as the forward pass holds it, with the dispatched
// kernels (avx2 where the processor has it) and with the plain ones forced:
// in, out, T, F, pt, pf.
void convPoolLayer(benchmark::State& state, bool plain) {
  const int64_t in = state.range(0), out = state.range(1), T = state.range(2), F = state.range(3);
  const int64_t pt = state.range(4), pf = state.range(5), n = T / pt, Fo = F / pf;
  const int64_t rs = vorn::model::paddedRowStride(F), cs = (n * pt + 2) * rs;
  vorn::model::testing::Rng rng(3);
  const auto x = vorn::model::testing::randomValues(rng, in * T * F, 2);
  const auto w = vorn::model::testing::randomValues(rng, out * in * 9, 0.3);
  const auto b = vorn::model::testing::randomValues(rng, out, 0.1);
  std::vector<float> wp(w.size());
  vorn::model::packConv(w.data(), in, out, wp.data());
  // 64-byte aligned, bin -1 of every row at kPadLead.
  std::vector<float> mem(static_cast<size_t>(in * cs + 16), 0.0f);
  float* xp = mem.data() + (16 - reinterpret_cast<uintptr_t>(mem.data()) / 4 % 16) % 16;
  for (int64_t k = 0; k < in; ++k) {
    for (int64_t t = 0; t < n * pt; ++t) {
      std::copy_n(x.data() + (k * T + t) * F, F,
                  xp + k * cs + (t + 1) * rs + vorn::model::kPadLead + 1);
    }
  }
  const vorn::model::convLayer l{w.data(), wp.data(), b.data(), in, out, pt, pf};
  std::vector<float> y(out * n * Fo);
  vorn::cpu::ForcePlain(plain);
  state.SetLabel(vorn::model::KernelPath());
  for (auto _ : state) {
    vorn::model::convPool({xp + vorn::model::kPadLead, cs, rs}, F, l, n, {y.data(), n * Fo, Fo});
    benchmark::DoNotOptimize(y.data());
  }
  vorn::cpu::ForcePlain(false);
  // Nine multiplies and nine adds per input channel and convolution
  // output, and the bias; the pooling's comparisons are not counted.
  const double flops = static_cast<double>(out * n * pt * Fo * pf) * (18 * in + 1);
  state.counters["GFLOP/s"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_ConvPool(benchmark::State& state) { convPoolLayer(state, false); }
void BM_ConvPoolPlain(benchmark::State& state) { convPoolLayer(state, true); }
#define VORN_LAYERS                   \
  Args({1, 16, 1056, 112, 2, 2})      \
      ->Args({16, 32, 528, 56, 2, 2}) \
      ->Args({32, 32, 264, 28, 1, 2}) \
      ->Args({32, 64, 264, 14, 1, 1})
BENCHMARK(BM_ConvPool)->VORN_LAYERS->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvPoolPlain)->VORN_LAYERS->Unit(benchmark::kMillisecond)->UseRealTime();

// Independent 8-lane multiplies and adds in registers, seven chains of each
// (enough to cover their latency on two multiply and two add pipes): the
// processor's rate for the convolution's kind of work, in GFLOP/s.
void BM_PeakMulAdd(benchmark::State& state) {
#if defined(__x86_64__)
  if (!vorn::cpu::HasAvx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  constexpr int64_t kLoops = 1 << 20;
  for (auto _ : state) {
    int64_t n = kLoops;
    asm volatile(
        "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"
        "vmovaps %%ymm0, %%ymm1\n\t vmovaps %%ymm0, %%ymm2\n\t vmovaps %%ymm0, %%ymm3\n\t"
        "vmovaps %%ymm0, %%ymm4\n\t vmovaps %%ymm0, %%ymm5\n\t vmovaps %%ymm0, %%ymm6\n\t"
        "vmovaps %%ymm0, %%ymm7\n\t vmovaps %%ymm0, %%ymm8\n\t vmovaps %%ymm0, %%ymm9\n\t"
        "vmovaps %%ymm0, %%ymm10\n\t vmovaps %%ymm0, %%ymm11\n\t vmovaps %%ymm0, %%ymm12\n\t"
        "vmovaps %%ymm0, %%ymm13\n\t vmovaps %%ymm0, %%ymm14\n\t vmovaps %%ymm0, %%ymm15\n\t"
        "1:\n\t"
        "vmulps %%ymm14, %%ymm0, %%ymm0\n\t vaddps %%ymm15, %%ymm7, %%ymm7\n\t"
        "vmulps %%ymm14, %%ymm1, %%ymm1\n\t vaddps %%ymm15, %%ymm8, %%ymm8\n\t"
        "vmulps %%ymm14, %%ymm2, %%ymm2\n\t vaddps %%ymm15, %%ymm9, %%ymm9\n\t"
        "vmulps %%ymm14, %%ymm3, %%ymm3\n\t vaddps %%ymm15, %%ymm10, %%ymm10\n\t"
        "vmulps %%ymm14, %%ymm4, %%ymm4\n\t vaddps %%ymm15, %%ymm11, %%ymm11\n\t"
        "vmulps %%ymm14, %%ymm5, %%ymm5\n\t vaddps %%ymm15, %%ymm12, %%ymm12\n\t"
        "vmulps %%ymm14, %%ymm6, %%ymm6\n\t vaddps %%ymm15, %%ymm13, %%ymm13\n\t"
        "dec %0\n\t jnz 1b\n\t vzeroupper\n\t"
        : "+r"(n)
        :
        : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
          "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(kLoops * 14 * 8 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
#else
  state.SkipWithError("not x86-64");
#endif
}
BENCHMARK(BM_PeakMulAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
