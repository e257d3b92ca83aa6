/*
 * Tests of the message formatter and its helpers, mostly as tables that pair an input or a
 * finished text with the exact text wanted. A mismatch does not stop a table, so one run reports
 * all failing rows. The number tests rest on one another: %g and the duration text are checked as
 * text, ShortestDecimal as digits and point.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn {
namespace {

// The byte string with \x00 is built with an explicit length of 4, since a plain C string would
// end at its first byte, and its literal is split because \xffA would be read as one hex escape.
// The last two rows fix that a missing or mistyped argument shows up as a marker inside the text.
TEST(Format, Verbs) {
  const Error inner("no fmt chunk");
  const std::vector<int64_t> shape{16, 1, 3, 3};
  const std::vector<int64_t> none;
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%d files", 42), "42 files"},
      {Format("%d", int64_t{-7}), "-7"},
      {Format("%d", uint64_t{4294967295u}), "4294967295"},
      {Format("%s: %v", "a.wav", inner), "a.wav: no fmt chunk"},
      {Format("%s", inner), "no fmt chunk"},
      {Format("tensor %s %v", "conv0.w", shape), "tensor conv0.w [16 1 3 3]"},
      {Format("%v", none), "[]"},
      {Format("%q", "LIST"), "\"LIST\""},
      {Format("%q", std::string("\x00\x01\xff"
                                "A",
                                4)),
       "\"\\x00\\x01\\xffA\""},
      {Format("%.0f", 2.5), "2"},
      {Format("%.0f", 3.5), "4"},
      {Format("%.1f", 0.25), "0.2"},
      {Format("%.1f", 0.35), "0.3"},  // 0.35 is just below .35 in binary
      {Format("%.0fx", 0.0), "0x"},
      {Format("100%%"), "100%"},
      {Format("%v %v", true, 3), "true 3"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "x"), "%!d(BADARG)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The switch to exponent form is tested on both sides: 123456 has decimal exponent 5 and stays
// plain, 1e6 has 6 and does not. Comparing texts also lets NaN and the sign of -0 be checked,
// which == on doubles cannot do.
TEST(Format, ShortestG) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {150, "150"},
      {3625, "3625"},
      {0.5, "0.5"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e-7, "1.5e-07"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.25, "-2.25"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {123456789, "1.23456789e+08"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format("%g", c.v), c.want) << c.v;
  EXPECT_EQ(Format("%g", 0.1f), "0.1");  // float digits, not the widened double's
}

TEST(Format, Quote) {
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\n\t\a\x7f"), "\"\\n\\t\\a\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");  // printable kept
  EXPECT_EQ(Quote("\xc2\xa0"), "\"\\u00a0\"");              // no-break space is not printable
  EXPECT_EQ(Quote("\xe2\x80\xa8"), "\"\\u2028\"");          // line separator
  EXPECT_EQ(Quote("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");  // a format character
  EXPECT_EQ(Quote("\xc0\x80"), "\"\\xc0\\x80\"");           // overlong: two bad bytes
  EXPECT_EQ(Quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // surrogate
}

// Once a larger unit appears the smaller ones follow even when zero, as in 1h0m0s. 90,061.001 s is
// 25 h (90,000 s), 1 m and 1.001 s, so hours do not roll over into days.
TEST(Format, DurationText) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {62'500'000'000, "1m2.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {4'100'000'000, "4.1s"},
      {120'000'000'000, "2m0s"},
      {850'000'000, "850ms"},
      {0, "0s"},
      {1'000'000'000, "1s"},
      {1'500, "1.5\xC2\xB5s"},
      {999, "999ns"},
      {90'061'001'000'000, "25h1m1.001s"},
      {-1'500'000'000, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ns), c.want) << c.ns;
}

TEST(Format, RoundToMillis) {
  EXPECT_EQ(RoundToMillis(849'499'999), 849'000'000);
  EXPECT_EQ(RoundToMillis(849'500'000), 850'000'000);  // halfway goes away from zero
  EXPECT_EQ(RoundToMillis(-849'500'000), -850'000'000);
  EXPECT_EQ(RoundToMillis(499'999), 0);
  EXPECT_EQ(DurationText(RoundToMillis(62'500'400'000)), "1m2.5s");
}

// 12.5 is 0.125 × 10^2 and 1e-7 is 0.1 × 10^-6, hence the points 2 and -6.
TEST(Format, ShortestDecimal) {
  const Decimal d = ShortestDecimal(12.5);
  EXPECT_EQ(d.digits, "125");
  EXPECT_EQ(d.point, 2);
  EXPECT_FALSE(d.negative);
  const Decimal z = ShortestDecimal(-0.0);
  EXPECT_EQ(z.digits, "0");
  EXPECT_TRUE(z.negative);
  EXPECT_EQ(ShortestDecimal(1e-7).point, -6);
}

}  // namespace
}  // namespace vorn
