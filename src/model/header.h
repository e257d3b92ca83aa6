// The JSON header of a model file, read into plain records. The file
// format, every field and the reader's checks: docs/model-format.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dotdata/label.h"
#include "features/settings.h"
#include "model/model.h"

namespace vorn::model {

// The network's shape as the header states it.
struct Arch {
  std::vector<int64_t> Ch;                    // output channels of each convolution layer
  std::vector<std::array<int64_t, 2>> Pools;  // per layer, max-pool factors [time, frequency]
  int64_t Hidden = 0;                         // width of the dense layer
  int64_t TPool = 0;                          // total time pooling
  int64_t Bins = 0;                           // frequency bins of the input matrix
  int64_t W = 0;                              // window length in frames
  int64_t Off = 0;                            // window hop in frames
};

// One entry of the tensor directory.
struct TensorInfo {
  std::string Name;
  std::vector<int64_t> Shape;
};

// Three logistic regressions over a call's feature vector (2 * hidden + 1
// entries): kiwi or not, then female and male.
struct CallHead {
  std::vector<float> Kiwi;
  float KiwiB = 0;
  std::vector<float> Female;
  float FemaleB = 0;
  std::vector<float> Male;
  float MaleB = 0;
  double Cut = 0;          // kiwi probability from which a call is kiwi
  double DuetAtLeast = 0;  // female and male both at least this: duet

  // Nothing when the head fits a dense layer of hidden units.
  std::optional<Error> validate(int64_t hidden) const;
  // The label of the call spanning windows first..last (inclusive).
  dotdata::Label label(std::span<const std::vector<float>> feats, int64_t first,
                       int64_t last) const;
};

struct header {
  std::string Name;
  std::string Filter;
  bool Dummy = false;
  features::Spec Spec;
  float Mu = 0;
  float Sd = 0;
  model::Arch Arch;
  std::vector<std::string> Outputs;
  std::optional<model::Rules> Rules;        // absent: the defaults apply
  std::optional<model::CallHead> CallHead;  // absent: no call head
  std::vector<TensorInfo> Tensors;
};

// Reads the header's JSON text. Keys match fields whatever their letter
// case, unknown keys are ignored, and when several keys match one field the
// last in the document wins (a repeated object replaces the earlier one
// whole). Numbers must fit their field: an integer field takes no fraction
// or exponent, and a 32-bit float field is rounded from the number's text.
// The error describes the first syntax or type problem.
Result<header> parseHeader(std::string_view text);

}  // namespace vorn::model
