// Labelling one call from the windows it spans: by rules over the female
// and male probabilities, or by the call head's logistic regressions over
// the windows' feature vectors. All arithmetic is in 64-bit floats.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dotdata/label.h"
#include "model/model.h"

namespace vorn::model {

// The label of a call over windows first..last (inclusive) by the rules'
// TopK, NotKiwiBelow and DuetAtLeast.
dotdata::Label labelCall(const Rules& rules, std::span<const Triple> probs, int64_t first,
                         int64_t last);

// The mean of the k largest values (1 <= k <= values.size()), summed
// largest first.
double pooledTop(std::vector<double> values, int64_t k);

// The call feature vector of windows first..last: each unit's maximum, each
// unit's mean, and the log of the window count (2n + 1 entries). The range
// must hold at least one window after clipping to the list.
std::vector<double> callX(std::span<const std::vector<float>> feats, int64_t first, int64_t last);

// 1 / (1 + e^-z) with z = bias + sum of weights[i] * x[i] in order.
double logistic(std::span<const float> weights, std::span<const double> x, float bias);

}  // namespace vorn::model
