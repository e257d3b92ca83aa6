// One detected call.
#pragma once

#include <cstdint>

namespace vorn::calls {

struct Call {
  double Start = 0;      // seconds: start time of the call's first detecting window
  double End = 0;        // seconds: start time of its last detecting window plus the window length
  int64_t Segments = 0;  // the number of detecting windows the call groups
};

}  // namespace vorn::calls
