// Turning the bytes of one audio file into mono samples.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "audio/decoded.h"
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

}  // namespace vorn::audio
