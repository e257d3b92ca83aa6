#include "model/callhead.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "model/cnn.h"
#include "model/header.h"
#include "model/testing/model_writer.h"

namespace vorn::model {
namespace {

const dotdata::Label kDontKnow{"Don't Know", "", 0};
const dotdata::Label kMale{"Kiwi", "Male", 70};
const dotdata::Label kFemale{"Kiwi", "Female", 70};
const dotdata::Label kDuet{"Kiwi", "Duet", 70};

TEST(Labelling, PooledTop) {
  EXPECT_EQ(pooledTop({1, 5, 3}, 1), 5);
  EXPECT_EQ(pooledTop({1, 5, 3}, 2), 4);
  EXPECT_EQ(pooledTop({1, 5, 3}, 3), 3);
  EXPECT_EQ(pooledTop({2, 2, 2}, 2), 2);
  // Summed largest first: 1 + 2^-53 + 2^-53 loses both halves, while the
  // other order would keep them.
  EXPECT_EQ(pooledTop({0x1p-53, 1, 0x1p-53}, 3), 1.0 / 3);
}

TEST(Labelling, ByRules) {
  const Rules rules{0.5, 3, 1, 2, 0.66, 0.9};
  const auto fm = [](std::vector<std::pair<float, float>> v) {
    std::vector<Triple> out;
    for (auto [f, m] : v) out.push_back({0.99f, f, m});
    return out;
  };
  const struct {
    Rules rules;
    std::vector<Triple> probs;
    int64_t first, last;
    dotdata::Label want;
  } cases[] = {
      // f = m = 0.5: kiwi score 0.75 >= 0.66, no duet, the tie goes to male.
      {rules, fm({{0.5f, 0.5f}, {0.5f, 0.5f}}), 0, 1, kMale},
      {rules, fm({{0.8f, 0.1f}, {0.7f, 0.2f}}), 0, 1, kFemale},
      {rules, fm({{0.1f, 0.2f}, {0.1f, 0.3f}}), 0, 1, kDontKnow},
      {rules, fm({{0.95f, 0.92f}, {0.93f, 0.96f}}), 0, 1, kDuet},
      // Each list takes its own top windows: F = (0.95 + 0.93) / 2, M likewise.
      {rules, fm({{0.95f, 0.1f}, {0.93f, 0.96f}, {0.1f, 0.92f}}), 0, 2, kDuet},
      // Range clipped to the windows; wholly past the end is "Don't Know".
      {rules, fm({{0.5f, 0.9f}}), -3, 7, kMale},
      {rules, fm({{0.5f, 0.9f}}), 1, 2, kDontKnow},
      {rules, {}, 0, 0, kDontKnow},
      // TopK 0 averages the best window only; a large TopK averages all.
      {{0.5, 3, 1, 0, 0.66, 0.9}, fm({{0.9f, 0.0f}, {0.0f, 0.0f}}), 0, 1, kFemale},
      {{0.5, 3, 1, 9, 0.66, 0.9}, fm({{0.9f, 0.0f}, {0.0f, 0.0f}}), 0, 1, kDontKnow},
      // K exactly at not_kiwi_below is kiwi; min(F, M) exactly at duet_at_least is a duet.
      {{0.5, 3, 1, 1, 0.75, 0.9}, fm({{0.5f, 0.5f}}), 0, 0, kMale},
      {{0.5, 3, 1, 1, 0.5, 0.5}, fm({{0.5f, 0.5f}}), 0, 0, kDuet},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(labelCall(c.rules, c.probs, c.first, c.last), c.want) << "case " << i;
  }
}

TEST(Labelling, CallFeatureVector) {
  const std::vector<std::vector<float>> feats = {{1, 4}, {3, 2}, {0.5f, 6}};
  EXPECT_EQ(callX(feats, 0, 2), (std::vector<double>{3, 6, 1.0 / 3 + 3.0 / 3 + 0.5 / 3,
                                                     4.0 / 3 + 2.0 / 3 + 6.0 / 3, std::log(3.0)}));
  // One window: maximum and mean halves equal, last entry ln 1 = 0.
  EXPECT_EQ(callX(feats, 1, 1), (std::vector<double>{3, 2, 3, 2, 0}));
  EXPECT_EQ(callX(feats, -5, 0), (std::vector<double>{1, 4, 1, 4, 0}));
  EXPECT_EQ(callX(feats, 2, 9), (std::vector<double>{0.5, 6, 0.5, 6, 0}));
}

TEST(Labelling, Logistic) {
  EXPECT_EQ(logistic(std::vector<float>{}, std::vector<double>{}, 0.0f), 0.5);
  const double z = -1.5 + 2.0 * 0.25 + -1.0 * 3.0;
  EXPECT_EQ(logistic(std::vector<float>{2, -1}, std::vector<double>{0.25, 3}, -1.5f),
            1 / (1 + std::exp(-z)));
  EXPECT_EQ(logistic(std::vector<float>{1}, std::vector<double>{-800}, 0.0f), 0.0);
}

TEST(Labelling, ByCallHead) {
  // hidden 1: weights over [max, mean, ln r]. Weights on the mean only, so
  // z = bias + w * v for a one-window call.
  CallHead h;
  h.Kiwi = {0, 1, 0};
  h.Female = {0, 1, 0};
  h.Male = {0, -1, 0};
  h.Cut = 0.5;
  h.DuetAtLeast = 0.5;
  const std::vector<std::vector<float>> zero = {{0}}, pos = {{2}}, neg = {{-2}};
  // P_kiwi = 0.5 equals the cut: kiwi; P_female = P_male = 0.5 >= duet level.
  EXPECT_EQ(h.label(zero, 0, 0), kDuet);
  h.DuetAtLeast = 0.9;
  EXPECT_EQ(h.label(zero, 0, 0), kMale);  // equal below the duet level: male
  EXPECT_EQ(h.label(pos, 0, 0), kFemale);
  EXPECT_EQ(h.label(neg, 0, 0), kDontKnow);  // P_kiwi below the cut
  h.KiwiB = 10;
  EXPECT_EQ(h.label(neg, 0, 0), kMale);
  EXPECT_EQ(h.label({}, 0, 0), kDontKnow);
  EXPECT_EQ(h.label(pos, 1, 3), kDontKnow);
  EXPECT_EQ(h.label(pos, 0, -1), kDontKnow);
}

TEST(Labelling, ModelWithoutCallHeadUsesTheRules) {
  testing::ModelFile f = testing::RandomModel({{2}, {{4, 8}}, 3, 112}, 3, false);
  std::istringstream in(testing::Bytes(f));
  const Result<CNN> m = LoadCNN(in);
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_FALSE(m->HasCallHead());
  const std::vector<Triple> probs = {{0.9f, 0.5f, 0.5f}, {0.9f, 0.8f, 0.1f}, {0.1f, 0.0f, 0.0f}};
  const std::vector<std::vector<float>> feats(3, std::vector<float>(3, 1.0f));
  for (const auto& [first, last] : {std::pair{0, 1}, {1, 1}, {2, 2}, {0, 2}}) {
    const dotdata::Label want = labelCall(m->Rules(), probs, first, last);
    EXPECT_EQ(m->LabelFeats(probs, feats, first, last), want);
    EXPECT_EQ(m->Label(features::Matrix{}, probs, first, last), want);
  }
}

}  // namespace
}  // namespace vorn::model
