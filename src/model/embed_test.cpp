#include <gtest/gtest.h>

#include <cmath>

#include "model/cnn.h"
#include "model/model.h"

namespace vorn::model {
namespace {

// The values every model vorn embeds shares: geometry, rules, features and
// filter. The window threshold is the one chosen for this model (0.35, not
// the default 0.5: train/README.md says why). Its trained numbers
// (normalisation, weights, call-head levels) come from training and are
// checked there.
TEST(Embedded, LoadsWithTheEmbeddedHeader) {
  Result<std::unique_ptr<const Model>> loaded = loadEmbedded();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto* m = dynamic_cast<const CNN*>(loaded->get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->TPool(), 4);
  EXPECT_EQ(m->COut(), 64);
  EXPECT_EQ(m->FF(), 14);
  EXPECT_EQ(m->Fold(), 896);
  EXPECT_EQ(m->Hidden(), 64);
  EXPECT_EQ(m->Filter(), "kiwi-vorn-v4");

  const Rules r = m->Rules();
  EXPECT_EQ(r.DetectorThreshold, 0.35);
  EXPECT_EQ(r.GapMultiplier, 3);
  EXPECT_EQ(r.MinDetections, 1);
  EXPECT_EQ(r.TopK, 2);
  EXPECT_EQ(r.NotKiwiBelow, 0.66);
  EXPECT_EQ(r.DuetAtLeast, 0.9);

  const features::Spec s = m->Spec();
  EXPECT_EQ(s.SampleRate, 8000);
  EXPECT_EQ(s.NFFT, 256);
  EXPECT_EQ(s.Hop, 125);
  EXPECT_EQ(s.FMin, 150);
  EXPECT_EQ(s.FMax, 3625);
  EXPECT_EQ(s.Mel, 0);
  EXPECT_EQ(s.Compress, "log");
  EXPECT_EQ(s.LogFloor, 1e-06);
  EXPECT_EQ(s.Off(), 160);
  EXPECT_EQ(s.W(), 320);

  const header& h = m->Header();
  EXPECT_TRUE(std::isfinite(h.Mu));
  EXPECT_NE(h.Sd, 0.0f);
  EXPECT_EQ(h.Outputs, (std::vector<std::string>{"kiwi", "female", "male"}));
  ASSERT_TRUE(m->HasCallHead());
  EXPECT_EQ(h.CallHead->Kiwi.size(), 129u);
  EXPECT_EQ(h.CallHead->Female.size(), 129u);
  EXPECT_EQ(h.CallHead->Male.size(), 129u);
  ASSERT_EQ(h.Tensors.size(), 12u);
  EXPECT_EQ(h.Tensors[8].Name, "dense.w");
  EXPECT_EQ(h.Tensors[8].Shape, (std::vector<int64_t>{64, 896}));
}

}  // namespace
}  // namespace vorn::model
