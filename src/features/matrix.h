// A feature matrix: Frames rows (time) by Bins columns (frequency bands,
// ascending) of 32-bit floats, row-major: Data[f * Bins + b].
#pragma once

#include <cstdint>
#include <vector>

#include "base/buffer.h"

namespace vorn::features {

struct Matrix {
  int64_t Frames = 0;
  int64_t Bins = 0;
  Buffer<float> Data;
};

}  // namespace vorn::features
