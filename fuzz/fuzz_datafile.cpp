// Any bytes as an annotation file, read strictly and leniently. A file that
// reads strictly reads leniently too, to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "datafile/data_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vorn::datafile::ReadOptions quiet;
  quiet.warn = [](std::string_view) {};
  auto strict = vorn::datafile::decodeDataFile(bytes, "in.data", true, quiet);
  auto lenient = vorn::datafile::decodeDataFile(bytes, "in.data", false, quiet);
  if (strict) {
    if (!lenient) std::abort();
    if (strict->Meta != lenient->Meta || strict->Segments.size() != lenient->Segments.size()) {
      std::abort();
    }
  }
  return 0;
}
