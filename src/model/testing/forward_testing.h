// What the tests of the forward pass share: random models loaded whatever
// their chunk geometry, random feature matrices, and bit-for-bit
// comparison of the outputs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "features/matrix.h"
#include "model/cnn.h"
#include "model/testing/model_writer.h"

namespace vorn::model::testing {

// Loads any architecture the format allows: the fast and the reference
// passes are compared also on chunk geometries the loader refuses for runs.
inline CNN LoadAnyGeometry(const ModelFile& f) {
  std::istringstream in(Bytes(f));
  Result<CNN> m = LoadCNNAnyChunkGeometry(in);
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*m);
}

// A random model of the embedded model's architecture.
inline const CNN& EmbeddedLike() {
  static const CNN m = LoadAnyGeometry(RandomModel(EmbeddedArch(), 42));
  return m;
}

// frames rows of bins random features around -9, the level of the log
// spectrogram.
inline features::Matrix RandomMatrix(int64_t frames, int64_t bins, uint64_t seed) {
  Rng rng(seed);
  const std::vector<float> v = randomValues(rng, frames * bins, 5);
  features::Matrix m{frames, bins, {v.begin(), v.end()}};
  for (float& x : m.Data) x -= 9;
  return m;
}

inline bool SameBits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The probabilities one after another.
inline std::vector<float> Flat(const std::vector<Triple>& probs) {
  std::vector<float> out;
  for (const Triple& t : probs) out.insert(out.end(), t.begin(), t.end());
  return out;
}

}  // namespace vorn::model::testing
