// The RIFF/WAVE chunk walk: finds the format and the data, and salvages a
// data chunk that is cut short.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "audio/audio.h"
#include "audio/internal.h"
#include "base/buffer.h"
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

namespace {

// A chunk identifier as writers make them: four printable ASCII characters.
bool chunkLike(const uint8_t* id) {
  for (int i = 0; i < 4; ++i) {
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  }
  return true;
}

// The most chunks a walk after the data is followed for: metadata chunks
// after the audio are few.
constexpr int kMaxTrailingChunks = 64;

// Whether the bytes from pos to the end of the file are whole chunks (what
// a walk passes over: fewer than 8 bytes at the very end, or a missing pad
// byte after the last body, included). read fills 8 bytes at a position.
template <class Read>
bool chunksToTheEnd(uint64_t pos, uint64_t length, Read&& read) {
  for (int n = 0; n < kMaxTrailingChunks; ++n) {
    if (pos + 8 > length) return pos <= length || pos == length + 1;
    uint8_t h[8];
    if (!read(pos, h) || !chunkLike(h)) return false;
    const uint64_t size = u32(h + 4);
    if (size > length - pos - 8) return false;
    pos += 8 + size + (size & 1);
  }
  return false;
}

// How much of the file's end is searched for the chunks that follow audio
// whose size the header does not give.
constexpr uint64_t kTailSearch = uint64_t{1} << 20;

// Where the audio of a data body that runs from `from` to the end of the
// file really ends: at the first chunk header in the file's last MiB (an
// even position, chunks being 2-byte aligned) from which whole chunks run
// to the end, or at the end itself. A read error leaves the end as it is.
uint64_t audioEnd(ByteSource& file, uint64_t from) {
  const uint64_t length = file.Size();
  uint64_t start = length > kTailSearch ? length - kTailSearch : 0;
  start = std::max(start, from);
  start += (start - from) & 1;  // chunks start an even distance from the data
  if (start + 8 > length) return length;
  Buffer<uint8_t> tail(static_cast<size_t>(length - start));
  if (file.ReadAt(start, tail)) return length;
  const auto read = [&](uint64_t at, uint8_t* h) {
    std::memcpy(h, tail.data() + (at - start), 8);
    return true;
  };
  for (uint64_t at = start; at + 8 <= length; at += 2) {
    if (chunkLike(tail.data() + (at - start)) && chunksToTheEnd(at, length, read)) return at;
  }
  return length;
}

// Files from this size on may hold a data chunk whose 32-bit size cannot
// describe it: a placeholder a streaming writer left (0x7FFFF000, say), or
// a size past 4 GiB that wrapped.
constexpr uint64_t kLargeWAV = uint64_t{1} << 31;

}  // namespace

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
      DataExtent extent = dataExtent(size, present);
      const uint64_t body = pos + 8;
      const auto readAt = [&](uint64_t at, uint8_t* h) {
        return !file.ReadAt(at, std::span(h, 8)).has_value();
      };
      if (extent.truncated) {
        // The body runs to the end of the file, but chunks written after
        // the audio (a LIST, say) are not audio.
        extent.length = audioEnd(file, body) - body;
      } else if (length >= kLargeWAV && extent.length < present &&
                 !chunksToTheEnd(body + extent.length + (extent.length & 1), length, readAt)) {
        // What follows the declared size is no chunk: the size does not
        // describe the data. A size that wrapped past 4 GiB leads, some
        // multiple of 4 GiB further on, to the chunks after the audio;
        // otherwise the audio runs to the chunks at the file's end, or to
        // the end itself, and the file is salvaged.
        constexpr uint64_t kWrap = uint64_t{1} << 32;
        bool wrapped = false;
        for (uint64_t n = extent.length + kWrap; n <= present; n += kWrap) {
          if (chunksToTheEnd(body + n + (n & 1), length, readAt)) {
            extent.length = n;
            wrapped = true;
            break;
          }
        }
        if (!wrapped) {
          extent.length = audioEnd(file, body) - body;
          extent.truncated = true;
          out.truncation = Errorf("%w: data chunk claims %d bytes, %d follow", ErrTruncatedWAV,
                                  size, extent.length);
        }
      }
      if (extent.sizeUnknown) {
        out.truncation = Errorf("%w: data chunk size unknown (0), %d bytes present",
                                ErrTruncatedWAV, extent.length);
      } else if (extent.truncated && !out.truncation) {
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
  // The whole frames read, whatever the header claimed for a salvaged
  // chunk: a trailing partial frame is not audio. For whole frames this is
  // the same double as bytes over bytes per second.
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
