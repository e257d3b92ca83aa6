// The package's internal operations, shared by its sources and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/decoded.h"
#include "base/buffer.h"
#include "base/error.h"

namespace vorn::audio {

enum class SampleKind { Integer, Float };

// Interleaved little-endian sample frames to one float per whole frame, the
// mean of its channels. bytesPerSample and channels are at least 1. Integer
// samples of 2 and 3 bytes are 16- and 24-bit; any other integer width is
// read as 32-bit. Floats are always 4 bytes.
Buffer<float> pcmToMono(std::span<const uint8_t> bytes, SampleKind kind, int bytesPerSample,
                        int channels);

// The 16-bit mono case of pcmToMono: out[i] = int16 at byte 2i × 2^-15.
// out holds bytes.size() / 2 values.
void int16Mono(std::span<const uint8_t> bytes, std::span<float> out);

// The little-endian 32-bit float at p.
float f32le(const uint8_t* p);

// Which bytes after a data chunk's header hold its samples.
struct DataExtent {
  uint64_t length = 0;       // the bytes to decode
  bool truncated = false;    // fewer bytes than declared, or the size unknown: salvaged
  bool sizeUnknown = false;  // the size field is 0 although bytes follow
};

// The extent of a data chunk whose header declares `declared` bytes, with
// `present` bytes from the end of its header to the end of the file. A size
// that claims more than is present is cut to what is there; a size of 0
// with bytes after it (a writer that never filled it in) stands for all of
// them. Both are salvaged. A size that wrapped past 4 GiB (the bytes to the
// end exceed it by a whole multiple of 2^32) stands for all of them too.
DataExtent dataExtent(uint64_t declared, uint64_t present);

// A RIFF/WAVE file to mono samples. The error is set alone, with an empty
// record, except when only the data chunk is cut short: then the record is
// complete and the error wraps ErrTruncatedWAV. The duration is that of the
// declared data size, or of the whole frames present when they were salvaged.
std::pair<Decoded, std::optional<Error>> decodeWAV(std::span<const uint8_t> file);

// The most decoded sample bytes a FLAC file may produce.
inline constexpr int64_t kFLACDecodeLimit = int64_t{1} << 30;

// A FLAC file to mono samples; the record is empty whenever the error is set.
// limit bounds the decoded sample bytes (at whole-byte width); output up to
// exactly the limit is accepted.
std::pair<Decoded, std::optional<Error>> decodeFLAC(std::span<const uint8_t> file,
                                                    int64_t limit = kFLACDecodeLimit);

}  // namespace vorn::audio
