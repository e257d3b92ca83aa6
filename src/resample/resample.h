// Rational resampling of mono audio to 8000 Hz, the rate the features and
// the model are defined at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/maybe_owned.h"

namespace vorn::resample {

// The samples brought from rate Hz to 8000 Hz. At 8000 Hz the result borrows
// the caller's samples (no copy is made; it stays valid while they do);
// at any other supported rate it owns a new list. An unsupported rate is an
// error naming the supported ones.
Result<MaybeOwned<float>> To8k(std::span<const float> samples, int64_t rate);

// The error To8k gives for rate, or nothing when the rate is supported.
std::optional<Error> CheckRate(int64_t rate);

}  // namespace vorn::resample
