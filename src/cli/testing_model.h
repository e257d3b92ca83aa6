// A model double for driver tests: fixed answers, no network.
#pragma once

#include <string>

#include "model/model.h"

namespace vorn::cli::testing {

class FakeModel final : public model::Model {
 public:
  // The two answers a test chooses: with dummy true a run writes no annotation files, and filter
  // is the name it passes to write.
  FakeModel(bool dummy, std::string filter) : dummy_(dummy), filter_(std::move(filter)) {}
  bool Dummy() const override { return dummy_; }
  std::string Filter() const override { return filter_; }
  model::Rules Rules() const override { return model::DefaultRules; }
  features::Spec Spec() const override { return {}; }
  // Gives n value-initialised entries whatever the features hold. n must not be negative, as the
  // cast would make it a huge size.
  model::WindowScores Score(const features::Matrix&, int64_t n) const override {
    model::WindowScores s;
    s.Probs.resize(static_cast<size_t>(n));
    return s;
  }
  dotdata::Label LabelCall(const model::WindowScores&, int64_t, int64_t) const override {
    return {"Don't Know", "", 0};
  }

 private:
  bool dummy_;
  std::string filter_;
};

}  // namespace vorn::cli::testing
