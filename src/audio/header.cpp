#include "audio/header.h"

#include <array>
#include <cstring>

#include "audio/internal.h"
#include "base/format.h"

namespace vorn::audio {
namespace {

// Placeholder sizes that streaming recorders leave in a data chunk's header
// when they never come back to fill it in.
constexpr uint64_t kUnfilledWAVSize = 0xFFFFFFFF;

std::unexpected<Error> withPath(std::string_view path, const Error& err) {
  // System errors already name the file.
  if (err.SysCode() != 0) return std::unexpected(err);
  return std::unexpected(Errorf("%s: %w", path, err));
}

Result<Header> wavHeader(ByteSource& file, std::string_view path) {
  Result<WAVLayout> layout = parseWAV(file);
  if (!layout) return withPath(path, layout.error());
  Header h;
  h.container = Container::WAV;
  h.rate = static_cast<int>(layout->rate);
  h.channels = layout->channels;
  h.bits = layout->bits;
  h.floatSamples = layout->kind == SampleKind::Float;
  const uint64_t frameBytes = uint64_t{layout->channels} * uint64_t(layout->bytesPerSample);
  h.frames = static_cast<int64_t>(layout->dataBytes / frameBytes);
  h.declaredFrames = static_cast<int64_t>(layout->declaredDataBytes / frameBytes);
  h.truncated = layout->truncation.has_value();
  // A size of 0 with bytes after the chunk header, or the all-ones
  // placeholder, says nothing about the length.
  h.sizeUnknown = layout->declaredDataBytes == kUnfilledWAVSize ||
                  (layout->declaredDataBytes == 0 && layout->dataOffset < file.Size());
  return h;
}

Result<Header> flacHeader(ByteSource& file, std::string_view path) {
  Result<FLACInfo> info = readFLACInfo(file);
  if (!info) return withPath(path, info.error());
  Header h;
  h.container = Container::FLAC;
  h.rate = static_cast<int>(info->rate);
  h.channels = static_cast<int>(info->channels);
  h.bits = static_cast<int>(info->bits);
  if (info->total > 0) {
    h.frames = static_cast<int64_t>(info->total);
    h.declaredFrames = h.frames;
  } else {
    h.sizeUnknown = true;
  }
  return h;
}

}  // namespace

Result<Header> ProbeHeader(ByteSource& file, std::string_view path) {
  // The container test of DecodeBytes, on at most the first 12 bytes.
  std::array<uint8_t, 12> head{};
  const uint64_t have = file.Size() < head.size() ? file.Size() : head.size();
  if (auto err = file.ReadAt(0, std::span(head.data(), have))) return withPath(path, *err);
  const auto tag = [&](size_t at, const char* t) {
    return have >= at + 4 && std::memcmp(head.data() + at, t, 4) == 0;
  };
  if (have >= 12 && tag(0, "RIFF") && tag(8, "WAVE")) return wavHeader(file, path);
  if (tag(0, "fLaC")) return flacHeader(file, path);
  if (tag(0, "RF64") || tag(0, "BW64")) {
    return std::unexpected(Errorf("%s: %s", path, "RF64/BW64 is not supported"));
  }
  return std::unexpected(Errorf("%s: %s", path, "not a WAV or FLAC file"));
}

Result<Header> ReadHeader(const std::string& path) {
  Result<FileSource> file = FileSource::Open(path);
  if (!file) return std::unexpected(file.error());
  return ProbeHeader(*file, path);
}

}  // namespace vorn::audio
