/*
 * Checks how a feature spec accepts, rejects and measures itself, starting from the embedded
 * settings and changing a few fields at a time. Rejections are mostly compared by exact message
 * text, which also pins the order of the checks when a spec breaks more than one rule. The last
 * test probes the linear band with edges on and just beside FFT bins.
 */
#include "features/settings.h"

#include <gtest/gtest.h>

#include "features/testing/embedded_settings.h"

namespace vorn::features {
namespace {

Spec embedded() { return features::testing::EmbeddedSpec(); }

TEST(Spec, EmbeddedGeometry) {
  const Spec s = embedded();
  EXPECT_FALSE(s.Validate().has_value());
  EXPECT_EQ(s.Off(), 160);
  EXPECT_EQ(s.W(), 320);
  EXPECT_EQ(s.NumFrames(0), 0);
  EXPECT_EQ(s.NumFrames(255), 0);
  EXPECT_EQ(s.NumFrames(256), 1);
  // A frame starts every 125 samples, so 380 samples still give 124 / 125 + 1 = 1 and the second
  // frame needs 381.
  EXPECT_EQ(s.NumFrames(256 + 124), 1);
  EXPECT_EQ(s.NumFrames(256 + 125), 2);
}

// NFFT 384 with Hop 0 breaks two rules and must report NFFT. Hop -125 divides 20000 without
// remainder, so only the sign test refuses it.
TEST(Spec, ValidateMessagesInOrder) {
  struct Case {
    void (*edit)(Spec&);
    const char* want;
  } cases[] = {
      {[](Spec& s) { s.NFFT = 2; }, "features: NFFT 2 is not a power of two"},
      {[](Spec& s) { s.NFFT = 1; }, "features: NFFT 1 is not a power of two"},
      {[](Spec& s) { s.NFFT = 384; }, "features: NFFT 384 is not a power of two"},
      {[](Spec& s) { s.NFFT = 384, s.Hop = 0; }, "features: NFFT 384 is not a power of two"},
      {[](Spec& s) { s.Hop = 128; }, "features: Hop 128 must divide 20000"},
      {[](Spec& s) { s.Hop = 0; }, "features: Hop 0 must divide 20000"},
      {[](Spec& s) { s.Hop = -125; }, "features: Hop -125 must divide 20000"},
      {[](Spec& s) { s.Compress = "Log"; }, "features: unknown compress \"Log\""},
      {[](Spec& s) { s.Compress = "PCEN"; }, "features: unknown compress \"PCEN\""},
      {[](Spec& s) { s.FMin = 150, s.FMax = 150; }, "features: bad band 150-150"},
      {[](Spec& s) { s.FMin = -1; }, "features: bad band -1-3625"},
      {[](Spec& s) { s.FMax = 4000.5; }, "features: bad band 150-4000.5"},
      {[](Spec& s) { s.SampleRate = 0; }, "features: bad band 150-3625"},
      {[](Spec& s) { s.FMax = 1e6, s.SampleRate = 8000; }, "features: bad band 150-1e+06"},
  };
  for (const auto& c : cases) {
    Spec s = embedded();
    c.edit(s);
    auto err = s.Validate();
    // Ends the test when nothing was reported, since reading the message of an empty optional is
    // undefined.
    ASSERT_TRUE(err.has_value()) << c.want;
    EXPECT_EQ(err->Message(), c.want);
  }
}

TEST(Spec, ValidateAccepts) {
  for (int64_t hop : {125, 160, 200, 250}) {
    Spec s = embedded();
    s.Hop = hop;
    EXPECT_FALSE(s.Validate().has_value()) << hop;
  }
  Spec s = embedded();
  s.FMax = 4000;  // exactly half the rate
  s.Compress = "pcen";
  // A negative Mel selects linear bins just as 0 does, so the check for an empty band still runs.
  s.Mel = -3;
  EXPECT_FALSE(s.Validate().has_value());
}

TEST(Spec, ValidateRefusesALinearBandWithoutABin) {
  // Bins lie every 31.25 Hz at 8000 / 256: none between 100 and 110 Hz.
  Spec s = embedded();
  s.FMin = 100, s.FMax = 110;
  auto err = s.Validate();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "features: band 100-110 holds no FFT bin");
  // The earlier checks come first.
  s.Hop = 128;
  EXPECT_EQ(s.Validate()->Message(), "features: Hop 128 must divide 20000");
  // Mel bands may be empty; they give the compression of 0.
  s.Hop = 125, s.Mel = 10;
  EXPECT_FALSE(s.Validate().has_value());
  // Edges that fall exactly on a bin hold it.
  for (auto [lo, hi] :
       {std::pair{93.75, 93.75 + 1e-9}, {93.75 - 1, 93.75}, {0.0, 1.0}, {4000.0 - 1, 4000.0}}) {
    s = embedded();
    s.FMin = lo, s.FMax = hi;
    EXPECT_FALSE(s.Validate().has_value()) << lo << "-" << hi;
  }
  // Bin 127 lies at 3968.75 Hz and bin 128, the last, at 4000 Hz, so this band falls between them.
  s.FMin = 3968.75 + 1e-9, s.FMax = 3999.99;
  EXPECT_TRUE(s.Validate().has_value());
}

}  // namespace
}  // namespace vorn::features
