// The RIFF/WAVE chunk walk: finds the format and the data, and salvages a
// data chunk that is cut short.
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

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
};

std::pair<Decoded, std::optional<Error>> fail(Error err) { return {Decoded{}, std::move(err)}; }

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

std::pair<Decoded, std::optional<Error>> decodeWAV(std::span<const uint8_t> file) {
  // Positions are 64-bit so that no 32-bit size, however large, can wrap them.
  const uint64_t length = file.size();
  uint64_t pos = 12;
  Format fmt;
  bool haveFormat = false;
  bool haveData = false;
  std::span<const uint8_t> dataBody;
  uint64_t dataSize = 0;  // the bytes of the data chunk decoded
  bool salvaged = false;
  std::optional<Error> truncation;

  while (pos + 8 <= length) {
    const uint8_t* header = file.data() + pos;
    const std::string_view id(reinterpret_cast<const char*>(header), 4);
    uint64_t size = u32(header + 4);
    const uint64_t present = length - pos - 8;
    if (id == "data") {
      const DataExtent extent = dataExtent(size, present);
      if (extent.sizeUnknown) {
        truncation =
            Errorf("%w: data chunk size unknown (0), %d bytes present", ErrTruncatedWAV, present);
      } else if (extent.truncated) {
        truncation =
            Errorf("%w: data chunk claims %d bytes, %d present", ErrTruncatedWAV, size, present);
      }
      size = extent.length;
      dataSize = size;
      salvaged = extent.truncated;
    } else if (size > present) {
      return fail(
          Errorf("%w: chunk %q claims %d bytes, %d present", ErrTruncatedWAV, id, size, present));
    }
    const std::span<const uint8_t> body = file.subspan(pos + 8, size);

    if (id == "data") {
      dataBody = body;
      haveData = true;
    } else if (id == "fmt ") {
      if (size < 16) return fail(Errorf("bad WAV: fmt chunk is %d bytes", size));
      fmt.tag = u16(body.data());
      fmt.channels = u16(body.data() + 2);
      fmt.rate = u32(body.data() + 4);
      fmt.bits = u16(body.data() + 14);
      if (fmt.tag == kTagExtensible) {
        if (size < 40) return fail(Errorf("bad WAV: extensible fmt chunk is %d bytes", size));
        // The sub-format identifier begins with the actual format tag.
        fmt.tag = u16(body.data() + 24);
      }
      haveFormat = true;
    }

    pos += 8 + size + (size & 1);
    if (haveFormat && haveData) break;
  }

  if (!haveFormat) return fail(Error("bad WAV: no fmt chunk"));
  if (!haveData) return fail(Error("bad WAV: no data chunk"));
  if (fmt.channels == 0 || fmt.rate == 0) {
    return fail(Errorf("bad WAV: %d channels, %d Hz", fmt.channels, fmt.rate));
  }

  Decoded out;
  const int bytesPerSample = fmt.bits / 8;
  if (fmt.tag == kTagPCM && (fmt.bits == 16 || fmt.bits == 24 || fmt.bits == 32)) {
    out.Samples = pcmToMono(dataBody, SampleKind::Integer, bytesPerSample, fmt.channels);
  } else if (fmt.tag == kTagFloat && fmt.bits == 32) {
    out.Samples = pcmToMono(dataBody, SampleKind::Float, bytesPerSample, fmt.channels);
  } else {
    return fail(Errorf("unsupported WAV format: tag %d, %d bits (only PCM 16/24/32 and float32)",
                       fmt.tag, fmt.bits));
  }
  out.Rate = fmt.rate;
  out.Channels = fmt.channels;
  if (salvaged) {
    // Only the whole frames that are there count, whatever the header said.
    out.Duration = static_cast<double>(out.Samples.size()) / static_cast<double>(fmt.rate);
  } else {
    const uint64_t bytesPerSecond =
        uint64_t{fmt.channels} * fmt.rate * static_cast<uint64_t>(bytesPerSample);
    out.Duration = static_cast<double>(dataSize) / static_cast<double>(bytesPerSecond);
  }
  return {std::move(out), std::move(truncation)};
}

}  // namespace vorn::audio
