// The label the detector gives one call (not the annotation file's label
// record, which is datafile::Label).
#pragma once

#include <cstdint>
#include <string>

namespace vorn::dotdata {

struct Label {
  std::string Species;    // "Kiwi" or "Don't Know"
  std::string CallType;   // "Male", "Female", "Duet", or empty
  int64_t Certainty = 0;  // integer percent
  bool operator==(const Label&) const = default;
};

}  // namespace vorn::dotdata
