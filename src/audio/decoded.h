// The decoded audio of one file.
#pragma once

#include <cstdint>
#include <vector>

#include "base/buffer.h"

namespace vorn::audio {

struct Decoded {
  Buffer<float> Samples;   // one per sample frame: the mean of its channels, full scale ±1
  int64_t Rate = 0;        // Hz, as the container states it
  int64_t Channels = 0;    // channel count of the source
  double Duration = 0;     // seconds, from the length the container declares
  bool Truncated = false;  // salvaged: a WAV whose data is cut short, a FLAC damaged or cut short
};

}  // namespace vorn::audio
