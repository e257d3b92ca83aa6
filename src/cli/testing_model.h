// A model double for driver tests: fixed answers, no network.
#pragma once

#include <string>

#include "model/model.h"

namespace vorn::cli::testing {

class FakeModel final : public model::Model {
 public:
  FakeModel(bool dummy, std::string filter) : dummy_(dummy), filter_(std::move(filter)) {}
  bool Dummy() const override { return dummy_; }
  std::string Filter() const override { return filter_; }
  dotdata::Label Label(const features::Matrix&, std::span<const model::Triple>, int64_t,
                       int64_t) const override {
    return {"Don't Know", "", 0};
  }
  model::Rules Rules() const override { return model::DefaultRules; }
  features::Spec Spec() const override { return {}; }
  std::vector<model::Triple> Windows(const features::Matrix&, int64_t n) const override {
    return std::vector<model::Triple>(static_cast<size_t>(n));
  }

 private:
  bool dummy_;
  std::string filter_;
};

}  // namespace vorn::cli::testing
