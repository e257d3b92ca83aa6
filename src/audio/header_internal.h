// The header probe over any byte source, shared by ReadHeader and the tests.
#pragma once

#include <string_view>

#include "audio/header.h"
#include "audio/source.h"

namespace vorn::audio {

// ReadHeader's work on an open source; path is only the errors' prefix.
Result<Header> probeHeader(ByteSource& file, std::string_view path);

}  // namespace vorn::audio
