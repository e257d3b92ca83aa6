// Decoding speed of WAV and FLAC, in MB/s of decoded PCM (for WAV about the
// file's size), on 60 s of audio built in memory.
//   build/bench/bench_decode
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/audio.h"
#include "audio/flac_encode_testing.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Synthesises one interleaved integer signal per layout, wraps it as a WAV and a FLAC file in
// memory, and times DecodeBytes on each. Registration happens during static initialisation, and
// building the inputs there keeps that work out of the timed loops. Both formats of a layout carry
// the same samples, so their rates compare directly.
struct Layout {
  unsigned rate, channels, bits;
};

constexpr double kSeconds = 60;

// A tone in noise, roughly what a field recording holds, so FLAC's
// predictor has realistic work.
std::vector<int32_t> signal(const Layout& l) {
  const size_t frames = static_cast<size_t>(kSeconds * l.rate);
  std::vector<int32_t> s(frames * l.channels);
  // Largest positive sample at this depth: 32767 for 16 bits.
  const double peak = std::ldexp(1.0, static_cast<int>(l.bits) - 1) - 1;
  uint32_t noise = 1;
  for (size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < l.channels; ++c) {
      noise = noise * 1664525 + 1013904223;
      // The top 24 bits of the state scale to [0, 1), then to [-0.1, 0.1). With the tone's 0.3 the
      // sum stays within 0.4 of peak, so no sample overflows its width.
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.2;
      const double tone = 0.3 * std::sin(2 * M_PI * 1800.0 * static_cast<double>(i) / l.rate);
      s[i * l.channels + c] = static_cast<int32_t>(std::lround((tone + n) * peak));
    }
  }
  return s;
}

// Appends the low n bytes of v, lowest first; n must not exceed 4. A negative 24-bit sample keeps
// its sign, as -2 becomes FE FF FF.
void put(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes wav(const Layout& l, const std::vector<int32_t>& s) {
  const uint32_t width = l.bits / 8;
  const uint32_t dataSize = static_cast<uint32_t>(s.size() * width);
  Bytes b = {'R', 'I', 'F', 'F'};
  // The 36 counts what follows this field before the samples: 4 for WAVE, 24 for the fmt chunk, 8
  // for the data header.
  put(b, 36 + dataSize, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put(b, 16, 4);
  put(b, 1, 2);
  put(b, l.channels, 2);
  put(b, l.rate, 4);
  put(b, l.rate * l.channels * width, 4);
  put(b, l.channels * width, 2);
  put(b, l.bits, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put(b, dataSize, 4);
  for (int32_t v : s) put(b, static_cast<uint32_t>(v), static_cast<int>(width));
  return b;
}

void run(benchmark::State& state, const Bytes& file, const Layout& l) {
  for (auto _ : state) {
    auto [decoded, err] = vorn::audio::DecodeBytes(file, "bench");
    if (err) {
      state.SkipWithError(err->Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded.Samples.data());
  }
  // Counts decoded PCM, not file size, so FLAC and WAV share one measure: 5,760,000 bytes for
  // 16-bit stereo at 48000 would be 11,520,000.
  const double pcmBytes = kSeconds * l.rate * l.channels * (l.bits / 8);
  state.SetBytesProcessed(static_cast<int64_t>(pcmBytes) * state.iterations());
  state.counters["realtime"] = benchmark::Counter(
      kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

void registerLayout(const char* name, Layout l) {
  const std::vector<int32_t> s = signal(l);
  const Bytes w = wav(l, s);
  const Bytes f = vorn::audio::fixture::EncodeFLAC(s, l.channels, l.bits, l.rate);
  // The lambda copies the file and layout, since it runs after this function's locals are gone.
  benchmark::RegisterBenchmark((std::string("WAV/") + name).c_str(), [w, l](benchmark::State& st) {
    run(st, w, l);
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark((std::string("FLAC/") + name).c_str(), [f, l](benchmark::State& st) {
    run(st, f, l);
  })->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  registerLayout("16bit_mono_16k", {16000, 1, 16});
  registerLayout("16bit_stereo_44k1", {44100, 2, 16});
  registerLayout("24bit_stereo_48k", {48000, 2, 24});
  registerLayout("24bit_mono_48k", {48000, 1, 24});
  return true;
}();

}  // namespace
