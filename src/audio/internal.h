// The package's internal operations, shared by its sources and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "audio/decoded.h"
#include "audio/source.h"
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

// pcmToMono into out, which has room for every whole frame of bytes.
void pcmToMonoInto(std::span<const uint8_t> bytes, SampleKind kind, int bytesPerSample,
                   int channels, float* out);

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

// Where a RIFF/WAVE file keeps its samples and how they are laid out, as
// the chunk walk finds them.
struct WAVLayout {
  uint16_t tag = 0;  // the format tag; for the extensible form, its sub-format's
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint16_t blockAlign = 0;  // bytes per frame, as the format chunk states it
  SampleKind kind = SampleKind::Integer;
  int bytesPerSample = 0;
  uint64_t dataOffset = 0;         // of the data body in the file
  uint64_t dataBytes = 0;          // of the data body present in the file
  uint64_t declaredDataBytes = 0;  // as the data chunk's header states it
  bool salvaged = false;           // fewer bytes than declared, or the size unknown
  // Set when only the data chunk is cut short or its size is unknown; wraps
  // ErrTruncatedWAV.
  std::optional<Error> truncation;

  // Seconds: of the data decoded, and for a salvaged chunk of the whole
  // frames present, whatever the header claimed.
  double Duration() const;
};

// The chunk walk of a RIFF/WAVE file, whose first 12 bytes are known to be
// "RIFF", a size and "WAVE". It reads only chunk headers and the format
// chunk. Every problem that the walk or the format meets is an error here,
// in the words decodeWAV returns; a data chunk cut short is not, and is
// noted in truncation instead.
Result<WAVLayout> parseWAV(ByteSource& file);

// A RIFF/WAVE file to mono samples. The error is set alone, with an empty
// record, except when only the data chunk is cut short: then the record is
// complete and the error wraps ErrTruncatedWAV. The duration is that of the
// declared data size, or of the whole frames present when they were salvaged.
std::pair<Decoded, std::optional<Error>> decodeWAV(std::span<const uint8_t> file);

// The most decoded sample bytes a FLAC file may produce.
inline constexpr int64_t kFLACDecodeLimit = int64_t{1} << 30;

// The stream information of a FLAC file, whose first 4 bytes are known to be
// "fLaC".
struct FLACInfo {
  uint32_t rate = 0;
  uint32_t channels = 0;
  uint32_t bits = 0;
  uint64_t total = 0;  // declared sample frames; 0 when not stated
};

// Reads a FLAC file's metadata blocks, and no audio frame. Its errors are
// those decodeFLAC gives for the same damage, with "FLAC: " before them; a
// failed read is returned as it is.
Result<FLACInfo> readFLACInfo(ByteSource& file);

// A FLAC file to mono samples. The record is empty whenever the error is
// set, except for a stream damaged or cut short after good frames: then it
// holds those frames, with their duration, and Truncated is set. limit
// bounds the decoded sample bytes (at whole-byte width); output up to
// exactly the limit is accepted.
std::pair<Decoded, std::optional<Error>> decodeFLAC(std::span<const uint8_t> file,
                                                    int64_t limit = kFLACDecodeLimit);

// decodeFLAC reading through file and handing the samples to sink in blocks
// of about blockFrames (whole FLAC frames, so a block may be longer) instead
// of keeping them: the same record without samples, the same errors, except
// that a failed read is returned as it is. Its memory does not grow with
// the stream, so by default no limit holds the decoded size.
std::pair<Decoded, std::optional<Error>> decodeFLACBlocks(ByteSource& file, SampleSink& sink,
                                                          int64_t blockFrames,
                                                          int64_t limit = INT64_MAX);

// decodeWAV the same way: the samples of the data body present go to sink
// in blocks of blockFrames (the last one shorter).
std::pair<Decoded, std::optional<Error>> decodeWAVBlocks(ByteSource& file, SampleSink& sink,
                                                         int64_t blockFrames);

}  // namespace vorn::audio
