// The feature settings of vorn's own model, for tests.
#pragma once

#include "features/settings.h"

namespace vorn::features::testing {

// 8 kHz, 256-point frames every 125 samples, bins 150 to 3625 Hz, log with
// a floor of 1e-6: 112 bands, windows of 320 frames every 160.
inline Spec EmbeddedSpec() {
  Spec s;
  s.SampleRate = 8000, s.NFFT = 256, s.Hop = 125, s.FMin = 150, s.FMax = 3625;
  s.Compress = "log", s.LogFloor = 1e-6;
  return s;
}

}  // namespace vorn::features::testing
