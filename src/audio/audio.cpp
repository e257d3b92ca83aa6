// Container detection and the conversion of interleaved samples to mono.
#include "audio/audio.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "audio/internal.h"
#include "base/format.h"
#include "base/sys.h"
#include "base/workshare.h"

namespace vorn::audio {
namespace {

bool hasTag(std::span<const uint8_t> data, size_t at, const char (&tag)[5]) {
  return data.size() >= at + 4 && std::memcmp(data.data() + at, tag, 4) == 0;
}

// Little-endian integers at p; on a little-endian machine a plain load.
template <class T>
T loadLE(const uint8_t* p) {
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (size_t i = 0; i < sizeof v; ++i) u |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    v = static_cast<T>(u);
  }
  return v;
}

// One reader per sample encoding: Read(p) is the full-scale float of the
// sample at p; kBytes is how many bytes it reads.
struct S16 {
  static constexpr size_t kBytes = 2;
  static float Read(const uint8_t* p) { return static_cast<float>(loadLE<int16_t>(p)) * 0x1p-15f; }
};
struct S24 {
  static constexpr size_t kBytes = 3;
  static float Read(const uint8_t* p) {
    // The three bytes go to the top of a 32-bit word; the arithmetic shift
    // back down carries the sign from bit 7 of the last byte.
    const uint32_t u = (uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 24);
    return static_cast<float>(static_cast<int32_t>(u) >> 8) * 0x1p-23f;
  }
};
struct S32 {
  static constexpr size_t kBytes = 4;
  // The conversion rounds to the nearest float first, so 2^31 - 1 gives 1.0.
  static float Read(const uint8_t* p) { return static_cast<float>(loadLE<int32_t>(p)) * 0x1p-31f; }
};
struct F32 {
  static constexpr size_t kBytes = 4;
  static float Read(const uint8_t* p) { return f32le(p); }
};

// Frames of one channel, step bytes apart.
template <class R>
void monoFrames(const uint8_t* p, size_t frames, size_t step, float* out) {
  for (size_t i = 0; i < frames; ++i) out[i] = R::Read(p + i * step);
}

// The mean of each frame's channels: the channels summed in order into a
// float that starts at zero, times the rounded reciprocal r. kChannels fixes
// the count at compile time (0: given at run time) so that the common
// stereo case unrolls and vectorises across frames.
template <class R, int kChannels>
void mixFrames(const uint8_t* p, size_t frames, size_t step, int runtimeChannels, float r,
               float* out) {
  const int channels = kChannels > 0 ? kChannels : runtimeChannels;
  const size_t frameBytes = step * static_cast<size_t>(channels);
  for (size_t i = 0; i < frames; ++i) {
    const uint8_t* frame = p + i * frameBytes;
    float sum = 0.0f;
    for (int k = 0; k < channels; ++k) sum += R::Read(frame + static_cast<size_t>(k) * step);
    out[i] = sum * r;
  }
}

template <class R>
void convert(const uint8_t* p, size_t frames, size_t step, int channels, float* out) {
  if (channels == 1) {
    if (step == R::kBytes) {
      monoFrames<R>(p, frames, R::kBytes, out);
    } else {
      monoFrames<R>(p, frames, step, out);
    }
    return;
  }
  const float r = 1.0f / static_cast<float>(channels);
  if (channels == 2 && step == R::kBytes) {
    mixFrames<R, 2>(p, frames, R::kBytes, 2, r, out);
  } else {
    mixFrames<R, 0>(p, frames, step, channels, r, out);
  }
}

}  // namespace

float f32le(const uint8_t* p) { return std::bit_cast<float>(loadLE<uint32_t>(p)); }

void int16Mono(std::span<const uint8_t> bytes, std::span<float> out) {
  const uint8_t* p = bytes.data();
  float* o = out.data();
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) o[i] = static_cast<float>(loadLE<int16_t>(p + 2 * i)) * 0x1p-15f;
}

Buffer<float> pcmToMono(std::span<const uint8_t> bytes, SampleKind kind, int bytesPerSample,
                        int channels) {
  const size_t frames = bytes.size() / (static_cast<size_t>(std::max(channels, 1)) *
                                        static_cast<size_t>(std::max(bytesPerSample, 1)));
  Buffer<float> out(frames);  // every frame is written by pcmToMonoInto
  pcmToMonoInto(bytes, kind, bytesPerSample, channels, out.data());
  return out;
}

void pcmToMonoInto(std::span<const uint8_t> bytes, SampleKind kind, int bytesPerSample,
                   int channels, float* out) {
  if (bytesPerSample < 1 || channels < 1) {
    Abort("audio: pcmToMono needs at least 1 byte and 1 channel");
  }
  const size_t step = static_cast<size_t>(bytesPerSample);
  const bool isInt = kind == SampleKind::Integer;
  // A 4-byte reader would run past the last sample of a narrower layout.
  if (step < 4 && !(isInt && (step == 2 || step == 3))) {
    Abort("audio: pcmToMono has no reader for this sample width");
  }
  const size_t frames = bytes.size() / (static_cast<size_t>(channels) * step);
  // Frames are independent: blocks of a long recording go to idle cores,
  // which also take the page faults of the new buffer in parallel.
  constexpr size_t kBlock = size_t{1} << 18;
  const size_t frameBytes = static_cast<size_t>(channels) * step;
  ParallelFor(static_cast<int64_t>((frames + kBlock - 1) / kBlock), [&](int64_t block) {
    const size_t first = static_cast<size_t>(block) * kBlock;
    const size_t n = std::min(kBlock, frames - first);
    const uint8_t* p = bytes.data() + first * frameBytes;
    float* o = out + first;
    if (isInt && step == 2 && channels == 1) {
      int16Mono(std::span<const uint8_t>(p, n * 2), std::span<float>(o, n));
    } else if (!isInt) {
      convert<F32>(p, n, step, channels, o);
    } else if (step == 2) {
      convert<S16>(p, n, step, channels, o);
    } else if (step == 3) {
      convert<S24>(p, n, step, channels, o);
    } else {
      convert<S32>(p, n, step, channels, o);
    }
  });
}

namespace {

// The end of DecodeBytes and DecodeSource: the path before every error, and
// the salvage of a cut-short data chunk.
std::pair<Decoded, std::optional<Error>> finish(std::pair<Decoded, std::optional<Error>> got,
                                                std::string_view path) {
  auto& [decoded, err] = got;
  if (!err) return got;
  // decodeWAV delivers a record beside an error only when the data chunk
  // alone was cut short, and the FLAC decoders only one marked truncated,
  // of the frames before the damage; that record is the salvage.
  if ((err->Is(ErrTruncatedWAV) || decoded.Truncated) && decoded.Rate != 0) {
    decoded.Truncated = true;
    return {std::move(decoded), Errorf("%s: %w", path, *err)};
  }
  return {Decoded{}, Errorf("%s: %w", path, *err)};
}

}  // namespace

std::pair<Decoded, std::optional<Error>> DecodeSource(ByteSource& file, std::string_view path,
                                                      SampleSink& sink, int64_t blockFrames) {
  std::array<uint8_t, 12> head{};
  const size_t have = static_cast<size_t>(std::min<uint64_t>(file.Size(), head.size()));
  if (auto err = file.ReadAt(0, std::span(head.data(), have))) return {Decoded{}, std::move(err)};
  const std::span<const uint8_t> data(head.data(), have);
  std::pair<Decoded, std::optional<Error>> got;
  if (data.size() >= 12 && hasTag(data, 0, "RIFF") && hasTag(data, 8, "WAVE")) {
    got = decodeWAVBlocks(file, sink, blockFrames);
  } else if (data.size() < 4) {
    return {Decoded{}, Errorf("%s: %s", path, "not a WAV or FLAC file")};
  } else if (hasTag(data, 0, "fLaC")) {
    got = decodeFLACBlocks(file, sink, blockFrames);
  } else if (hasTag(data, 0, "RF64") || hasTag(data, 0, "BW64")) {
    return {Decoded{}, Errorf("%s: %s", path, "RF64/BW64 is not supported")};
  } else {
    return {Decoded{}, Errorf("%s: %s", path, "not a WAV or FLAC file")};
  }
  // A failed read is the system's error and already names the file.
  if (got.second && got.second->SysCode() != 0) return {Decoded{}, std::move(got.second)};
  return finish(std::move(got), path);
}

std::pair<Decoded, std::optional<Error>> DecodeBytes(std::span<const uint8_t> data,
                                                     std::string_view path) {
  std::pair<Decoded, std::optional<Error>> got;
  if (data.size() >= 12 && hasTag(data, 0, "RIFF") && hasTag(data, 8, "WAVE")) {
    got = decodeWAV(data);
  } else if (data.size() < 4) {
    return {Decoded{}, Errorf("%s: %s", path, "not a WAV or FLAC file")};
  } else if (hasTag(data, 0, "fLaC")) {
    got = decodeFLAC(data);
  } else if (hasTag(data, 0, "RF64") || hasTag(data, 0, "BW64")) {
    return {Decoded{}, Errorf("%s: %s", path, "RF64/BW64 is not supported")};
  } else {
    return {Decoded{}, Errorf("%s: %s", path, "not a WAV or FLAC file")};
  }
  return finish(std::move(got), path);
}

}  // namespace vorn::audio
