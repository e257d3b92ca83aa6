// Turning the bytes of one audio file into mono samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "audio/decoded.h"
#include "audio/source.h"
#include "base/error.h"

namespace vorn::audio {

// Wrapped by every error about a chunk that claims more bytes than the file
// holds; recognised by identity (Error::Is).
inline const Error ErrTruncatedWAV{"truncated WAV"};

// Recognises WAV or FLAC content and decodes it. Every error begins with
// path. When the error is set the record is empty, except for a WAV whose
// data chunk is cut short: then the record is complete, Truncated is set and
// the error announces the salvage.
std::pair<Decoded, std::optional<Error>> DecodeBytes(std::span<const uint8_t> data,
                                                     std::string_view path);

// Receives a file's mono samples block by block, in order.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // The stream's rate and channel count, once, before any samples. On false
  // no samples are sent; the decoder still goes through the rest of the
  // stream where finding its errors needs that (FLAC), and stops where it
  // does not (WAV).
  virtual bool Begin(int64_t rate, int64_t channels) = 0;
  // The next samples; the span is valid only during the call.
  virtual void Samples(std::span<const float> mono) = 0;
};

// Samples per block of DecodeSource unless told otherwise.
inline constexpr int64_t kDecodeBlockFrames = int64_t{1} << 20;

// DecodeBytes over a byte source, without holding the file or its samples:
// the samples go to sink about blockFrames at a time, and the record comes
// back without them, with the error DecodeBytes gives for the same bytes
// (a failed read is returned as it is: it names the file already). Memory
// is a few blocks whatever the file's length.
std::pair<Decoded, std::optional<Error>> DecodeSource(ByteSource& file, std::string_view path,
                                                      SampleSink& sink,
                                                      int64_t blockFrames = kDecodeBlockFrames);

}  // namespace vorn::audio
