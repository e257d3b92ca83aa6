// Any bytes as an audio file through DecodeBytes. Checks the record's
// promises besides the sanitizers' own.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "audio/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [decoded, err] = vorn::audio::DecodeBytes(std::span(data, size), "in.wav");
  if (err && !decoded.Truncated) {
    // A failure leaves the record empty.
    if (!decoded.Samples.empty() || decoded.Rate != 0 || decoded.Channels != 0 ||
        decoded.Duration != 0) {
      std::abort();
    }
    return 0;
  }
  if (decoded.Truncated && (!err || !err->Is(vorn::audio::ErrTruncatedWAV))) std::abort();
  if (decoded.Rate <= 0 || decoded.Channels <= 0) std::abort();
  // Never more samples than the bytes can hold (2 bytes a frame at least for
  // WAV; FLAC is bounded by its own decoded-size limit).
  if (data[0] == 'R' && decoded.Samples.size() > size / 2) std::abort();
  return 0;
}
