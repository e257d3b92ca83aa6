// The RIFF/WAVE chunk walk: finds the format and the data, and salvages a
// data chunk that is cut short.
#include <algorithm>
#include <array>
#include <string_view>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/format.h"

namespace vorn::audio {
namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t u32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// The most of a "fmt " body the parse reads: the extensible form's 40 bytes.
constexpr uint64_t kFmtBytesRead = 40;

std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace

DataExtent dataExtent(uint64_t declared, uint64_t present) {
  if (declared == 0 && present > 0) return {present, true, true};
  if (declared > present) return {present, true, false};
  // A data chunk over 4 GiB has a size field that wrapped; when it is the
  // file's last chunk, the bytes to the end exceed the field by a whole
  // multiple of 2^32, and all of them are the chunk's.
  constexpr uint64_t kWrap = uint64_t{1} << 32;
  if (present > declared && (present - declared) % kWrap == 0) return {present, false, false};
  return {declared, false, false};
}

Result<WAVLayout> parseWAV(ByteSource& file) {
  // Positions are 64-bit so that no 32-bit size, however large, can wrap them.
  const uint64_t length = file.Size();
  uint64_t pos = 12;
  WAVLayout out;
  bool haveFormat = false;
  bool haveData = false;

  while (pos + 8 <= length) {
    std::array<uint8_t, 8> header;
    if (auto err = file.ReadAt(pos, header)) return fail(*err);
    const std::string_view id(reinterpret_cast<const char*>(header.data()), 4);
    uint64_t size = u32(header.data() + 4);
    const uint64_t present = length - pos - 8;
    if (id == "data") {
      const DataExtent extent = dataExtent(size, present);
      if (extent.sizeUnknown) {
        out.truncation =
            Errorf("%w: data chunk size unknown (0), %d bytes present", ErrTruncatedWAV, present);
      } else if (extent.truncated) {
        out.truncation =
            Errorf("%w: data chunk claims %d bytes, %d present", ErrTruncatedWAV, size, present);
      }
      out.declaredDataBytes = size;
      size = extent.length;
      out.salvaged = extent.truncated;
    } else if (size > present) {
      return fail(
          Errorf("%w: chunk %q claims %d bytes, %d present", ErrTruncatedWAV, id, size, present));
    }

    if (id == "data") {
      out.dataOffset = pos + 8;
      out.dataBytes = size;
      haveData = true;
    } else if (id == "fmt ") {
      if (size < 16) return fail(Errorf("bad WAV: fmt chunk is %d bytes", size));
      std::array<uint8_t, kFmtBytesRead> body{};
      const uint64_t wanted = size < kFmtBytesRead ? size : kFmtBytesRead;
      if (auto err = file.ReadAt(pos + 8, std::span(body.data(), wanted))) return fail(*err);
      out.tag = u16(body.data());
      out.channels = u16(body.data() + 2);
      out.rate = u32(body.data() + 4);
      out.blockAlign = u16(body.data() + 12);
      out.bits = u16(body.data() + 14);
      if (out.tag == kTagExtensible) {
        if (size < 40) return fail(Errorf("bad WAV: extensible fmt chunk is %d bytes", size));
        // The sub-format identifier begins with the actual format tag.
        out.tag = u16(body.data() + 24);
      }
      haveFormat = true;
    }

    pos += 8 + size + (size & 1);
    if (haveFormat && haveData) break;
  }

  if (!haveFormat) return fail(Error("bad WAV: no fmt chunk"));
  if (!haveData) return fail(Error("bad WAV: no data chunk"));
  if (out.channels == 0 || out.rate == 0) {
    return fail(Errorf("bad WAV: %d channels, %d Hz", out.channels, out.rate));
  }
  out.bytesPerSample = out.bits / 8;
  if (out.tag == kTagPCM && (out.bits == 16 || out.bits == 24 || out.bits == 32)) {
    out.kind = SampleKind::Integer;
  } else if (out.tag == kTagFloat && out.bits == 32) {
    out.kind = SampleKind::Float;
  } else {
    return fail(Errorf("unsupported WAV format: tag %d, %d bits (only PCM 16/24/32 and float32)",
                       out.tag, out.bits));
  }
  // Samples in wider slots than their bits (24 bits in 4 bytes, say): where
  // the bits sit in the slot is not stated, and reading them packed would
  // give noise. A block alignment of 0, or one too small, is taken as a
  // writer's slip and passed over, as it always was.
  const uint32_t packed = uint32_t{out.channels} * static_cast<uint32_t>(out.bytesPerSample);
  if (out.blockAlign > packed && out.blockAlign % out.channels == 0) {
    return fail(Errorf("unsupported WAV format: %d-bit samples in %d-byte slots", out.bits,
                       out.blockAlign / out.channels));
  }
  return out;
}

double WAVLayout::Duration() const {
  if (salvaged) {
    // Only the whole frames that are there count, whatever the header said.
    const uint64_t frameBytes = uint64_t{channels} * static_cast<uint64_t>(bytesPerSample);
    return static_cast<double>(dataBytes / frameBytes) / static_cast<double>(rate);
  }
  // Whole frames: a trailing partial frame is not audio. For whole frames
  // this is the same double as bytes over bytes per second.
  const uint64_t frameBytes = uint64_t{channels} * static_cast<uint64_t>(bytesPerSample);
  return static_cast<double>(dataBytes / frameBytes) / static_cast<double>(rate);
}

std::pair<Decoded, std::optional<Error>> decodeWAV(std::span<const uint8_t> file) {
  SpanSource source(file);
  Result<WAVLayout> layout = parseWAV(source);
  if (!layout) return {Decoded{}, std::move(layout.error())};

  Decoded out;
  out.Samples = pcmToMono(file.subspan(layout->dataOffset, layout->dataBytes), layout->kind,
                          layout->bytesPerSample, layout->channels);
  out.Rate = layout->rate;
  out.Channels = layout->channels;
  out.Duration = layout->Duration();
  return {std::move(out), std::move(layout->truncation)};
}

std::pair<Decoded, std::optional<Error>> decodeWAVBlocks(ByteSource& file, SampleSink& sink,
                                                         int64_t blockFrames) {
  Result<WAVLayout> layout = parseWAV(file);
  if (!layout) return {Decoded{}, std::move(layout.error())};
  Decoded out;
  out.Rate = layout->rate;
  out.Channels = layout->channels;
  out.Duration = layout->Duration();
  if (!sink.Begin(out.Rate, out.Channels)) return {std::move(out), std::move(layout->truncation)};

  const uint64_t frameBytes = uint64_t{layout->channels} * uint64_t(layout->bytesPerSample);
  const uint64_t frames = layout->dataBytes / frameBytes;
  const uint64_t block = static_cast<uint64_t>(std::max<int64_t>(blockFrames, 1));
  Buffer<uint8_t> bytes;
  Buffer<float> mono;
  for (uint64_t at = 0; at < frames; at += block) {
    const uint64_t n = std::min(block, frames - at);
    bytes.resize(static_cast<size_t>(n * frameBytes));
    const uint64_t pos = layout->dataOffset + at * frameBytes;
    if (auto err = file.ReadAt(pos, bytes)) return {Decoded{}, std::move(err)};
    mono.resize(static_cast<size_t>(n));
    pcmToMonoInto(bytes, layout->kind, layout->bytesPerSample, layout->channels, mono.data());
    sink.Samples(mono);
  }
  return {std::move(out), std::move(layout->truncation)};
}

}  // namespace vorn::audio
