/*
 * Turns the windows a call spans into one label, along one of two paths. With a call head, callX
 * folds the windows' feature vectors into a single vector that logistic regressions score; without
 * one, labelCall pools the per-window probabilities by the rules. Both paths clip the window
 * range, give "Don't Know" when it is empty or the kiwi score is too low, and otherwise let kiwi()
 * pick the sex.
 */
#include "model/callhead.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/sys.h"
#include "model/cnn.h"
#include "model/header.h"

namespace vorn::model {
namespace {

dotdata::Label dontKnow() { return {"Don't Know", "", 0}; }

dotdata::Label kiwi(double female, double male, double duetAtLeast) {
  if (std::min(female, male) >= duetAtLeast) return {"Kiwi", "Duet", 70};
  if (male >= female) return {"Kiwi", "Male", 70};  // a tie goes to male
  return {"Kiwi", "Female", 70};
}

}  // namespace

double pooledTop(std::vector<double> values, int64_t k) {
  // A selection sort stopped after k passes; it reorders only this function's own copy.
  for (int64_t i = 0; i < k; ++i) {
    int64_t best = i;
    for (int64_t j = i + 1; j < std::ssize(values); ++j) {
      if (values[j] > values[best]) best = j;  // the first of equal maxima stays
    }
    std::swap(values[i], values[best]);
  }
  double sum = 0;
  for (int64_t i = 0; i < k; ++i) sum = sum + values[i];
  return sum / static_cast<double>(k);
}

dotdata::Label labelCall(const Rules& rules, std::span<const Triple> probs, int64_t first,
                         int64_t last) {
  first = std::max<int64_t>(first, 0);
  last = std::min<int64_t>(last, std::ssize(probs) - 1);
  if (last < first) return dontKnow();
  std::vector<double> k, f, m;
  for (int64_t j = first; j <= last; ++j) {
    const double fj = probs[j][1], mj = probs[j][2];
    // For example, 0.5 and 0.5 give 1 - 0.5 * 0.5 = 0.75.
    k.push_back(1 - (1 - fj) * (1 - mj));  // at least one of the two is present
    f.push_back(fj);
    m.push_back(mj);
  }
  // Keeps k within what pooledTop accepts: a TopK of 0 becomes 1, and one above the window count
  // becomes that count.
  const int64_t top = std::max<int64_t>(std::min<int64_t>(rules.TopK, std::ssize(k)), 1);
  if (pooledTop(k, top) < rules.NotKiwiBelow) return dontKnow();
  return kiwi(pooledTop(f, top), pooledTop(m, top), rules.DuetAtLeast);
}

std::vector<double> callX(std::span<const std::vector<float>> feats, int64_t first, int64_t last) {
  first = std::max<int64_t>(first, 0);
  last = std::min<int64_t>(last, std::ssize(feats) - 1);
  if (last < first) Abort("model: callX over an empty range");
  const size_t n = feats[first].size();
  const double r = static_cast<double>(last - first + 1);
  std::vector<double> x(2 * n + 1, 0.0);
  for (int64_t i = first; i <= last; ++i) {
    if (feats[i].size() != n) Abort("model: window feature vectors differ in length");
    for (size_t j = 0; j < n; ++j) {
      const double v = feats[i][j];
      // The first window seeds the maximum; starting from the zero fill would turn a unit that is
      // negative in every window into 0.
      x[j] = i == first ? v : std::max(x[j], v);
      x[n + j] = x[n + j] + v / r;
    }
  }
  x[2 * n] = std::log(r);
  return x;
}

double logistic(std::span<const float> weights, std::span<const double> x, float bias) {
  if (weights.size() != x.size()) {
    Abort(Format("model: %d call-head weights for %d features", weights.size(), x.size()));
  }
  double z = bias;
  for (size_t i = 0; i < x.size(); ++i) z = z + static_cast<double>(weights[i]) * x[i];
  return 1 / (1 + std::exp(-z));
}

std::optional<Error> CallHead::validate(int64_t hidden) const {
  const int64_t want = 2 * hidden + 1;
  const auto fits = [&](const std::vector<float>& w) { return std::ssize(w) == want; };
  // The negated comparisons also reject NaN, which fails every ordering test.
  if (!fits(Kiwi) || !fits(Female) || !fits(Male) || !(Cut > 0 && Cut < 1) || !(DuetAtLeast > 0)) {
    return Errorf("model: call_head inconsistent (want %d weights per head)", want);
  }
  return std::nullopt;
}

dotdata::Label CallHead::label(std::span<const std::vector<float>> feats, int64_t first,
                               int64_t last) const {
  // Clips as callX does, so an empty range ends here instead of aborting there.
  if (feats.empty() ||
      std::min<int64_t>(last, std::ssize(feats) - 1) < std::max<int64_t>(first, 0)) {
    return dontKnow();
  }
  const std::vector<double> x = callX(feats, first, last);
  // A score equal to Cut still counts as kiwi.
  if (logistic(Kiwi, x, KiwiB) < Cut) return dontKnow();
  return kiwi(logistic(Female, x, FemaleB), logistic(Male, x, MaleB), DuetAtLeast);
}

dotdata::Label CNN::Label(const features::Matrix&, std::span<const Triple> probs, int64_t first,
                          int64_t last) const {
  return labelCall(rules_, probs, first, last);
}

dotdata::Label CNN::LabelFeats(std::span<const Triple> probs,
                               std::span<const std::vector<float>> feats, int64_t first,
                               int64_t last) const {
  // The head applies its own Cut and DuetAtLeast; probs and rules_ play no part on this path.
  if (h_.CallHead) return h_.CallHead->label(feats, first, last);
  return labelCall(rules_, probs, first, last);
}

}  // namespace vorn::model
