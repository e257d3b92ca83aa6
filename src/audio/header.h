// What an audio file holds, learned from its first bytes and its size alone:
// the container, the sample layout and how many sample frames there are. A
// file that is not audio at all is told apart before any more of it is read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "audio/source.h"
#include "base/error.h"

namespace vorn::audio {

enum class Container { WAV, FLAC };

struct Header {
  Container container = Container::WAV;
  int rate = 0, channels = 0, bits = 0;
  bool floatSamples = false;
  std::int64_t frames = 0;           // whole frames the file actually holds (what is decoded)
  std::int64_t declaredFrames = -1;  // frames the header claims; -1 when it gives none
  bool truncated = false;            // data shorter than declared (salvaged)
  bool sizeUnknown = false;          // WAV data size 0 / placeholder, FLAC total unknown
};

// Reads the header of the audio file at path: the first bytes, then for a
// WAV file its chunk headers and format chunk, for a FLAC file its metadata
// blocks. Fails with the texts DecodeBytes gives for the same file, path
// first ("<path>: not a WAV or FLAC file", "<path>: bad WAV: …",
// "<path>: FLAC: …"), or with the whole-file reader's system errors
// ("open <path>: …", "read <path>: …"). A WAV file whose data chunk alone is
// cut short is no error here: truncated is set, as the decoder salvages it.
// A FLAC stream's frames are its declared total (what a successful decode
// delivers); a FLAC header of an unsupported bit depth is returned as it is,
// since the decoder refuses it only after the whole stream.
Result<Header> ReadHeader(const std::string& path);

// The same for a file already open; path is only the errors' prefix.
Result<Header> ProbeHeader(ByteSource& file, std::string_view path);

}  // namespace vorn::audio
