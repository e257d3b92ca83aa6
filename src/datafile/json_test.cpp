/*
 * Pins the exact bytes the JSON writer emits and the tree and error messages the reader gives
 * back. Writer cases compare whole strings, so a change to one byte of a number or string form
 * fails them. Reader cases check kinds, values, unreadable marks and member order in the parsed
 * tree. The nesting case joins the two: text at the depth limit goes through Parse, ToJSON and
 * AppendValue and must come back unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datafile/json_read.h"
#include "datafile/json_write.h"

namespace vorn::datafile::json {
namespace {

std::string floatText(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

std::string stringText(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JSONWrite, Floats) {
  // The rows straddle both ends of the plain form: 1e-6 is written out but the next float below it
  // takes an exponent, and 1e21 takes one but the next float below it does not. 9007199254740993
  // is 2^53 + 1, which a 64-bit float cannot hold, so the literal itself is already ...992.
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {16000, "16000"},
      {12.5, "12.5"},
      {61.5, "61.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {0.000001, "0.000001"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1.25e-5, "0.0000125"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(floatText(c.v), c.want) << c.want;
}

TEST(JSONWrite, Strings) {
  // In the separator row the input is the characters' UTF-8 bytes, while the raw literal beside it
  // spells out the ASCII escapes. The control-character row passes its length, 4, because its
  // first byte is NUL, where a plain C string would end.
  struct Case {
    std::string s, want;
  } cases[] = {
      {"", R"("")"},
      {"Kiwi", R"("Kiwi")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b> & c", R"("\u003cb\u003e \u0026 c")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u00e9\u4e2d\U0001F95D", "\"\u00e9\u4e2d\U0001F95D\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD stays raw
      {"a\xff", R"("a\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a cut-short sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong slash
  };
  for (const auto& c : cases) EXPECT_EQ(stringText(c.s), c.want) << c.want;
}

TEST(JSONWrite, ValuesSortKeysByBytesAtEveryDepth) {
  const nlohmann::json v = nlohmann::json::parse(
      R"({"b":1,"B":-2,"a":[{"z":null,"y":true,"\u00e9":false},"s",0.5],"_":{}})");
  std::string out;
  ASSERT_FALSE(AppendValue(out, v, 1).has_value());
  EXPECT_EQ(
      out,
      "{\"B\":-2,\"_\":{},\"a\":[{\"y\":true,\"z\":null,\"\u00e9\":false},\"s\",0.5],\"b\":1}");
}

TEST(JSONWrite, RefusesWhatJSONCannotCarry) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The bad numbers sit inside a container, so the error must also come back unchanged through the
  // recursive call.
  struct Case {
    nlohmann::json v;
    std::string want;
  } cases[] = {
      {nlohmann::json::array({1, nan}), "unsupported value: NaN"},
      {nlohmann::json{{"a", -inf}}, "unsupported value: -Inf"},
      {nlohmann::json::binary({1, 2}), "unsupported value: not a JSON value"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = AppendValue(out, c.v, 1);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), c.want);
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSONRead, NestingIsBounded) {
  auto ok = Parse(nested(kMaxDepth));
  ASSERT_TRUE(ok.has_value());
  // What the reader accepts, the writer writes.
  std::string out;
  EXPECT_FALSE(AppendValue(out, ToJSON(*ok), 1).has_value());
  EXPECT_EQ(out, nested(kMaxDepth));

  // One level over checks the exact limit; a million would exhaust the stack of a step that
  // recursed once per bracket before refusing.
  for (int depth : {kMaxDepth + 1, 1000000}) {
    auto deep = Parse(nested(depth));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().Message(), "nesting deeper than 1000 levels");
  }
  out.clear();
  // Starting at level 2 puts the innermost of the 1000 arrays at level 1001.
  EXPECT_TRUE(AppendValue(out, ToJSON(*ok), 2).has_value());
}

TEST(JSONRead, NumbersAreExactFloatsAndOutOfRangeOnesMarkTheirContainers) {
  auto v = Parse(R"([-0, 0.1, 18446744073709551615, 1e-400, [2, 1e400], {"a": [-1E+999]}, 7])");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const auto& items = v->items;
  ASSERT_EQ(items.size(), 7u);
  // -0 compares equal to 0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(items[0].number));
  EXPECT_EQ(items[0].number, 0);
  EXPECT_EQ(items[1].number, 0.1);
  EXPECT_EQ(items[2].number, 18446744073709551615.0);
  // Too small is not out of range: 1e-400 rounds to 0 and stays readable.
  EXPECT_EQ(items[3].number, 0);
  EXPECT_FALSE(items[3].unreadable);
  EXPECT_TRUE(items[4].unreadable);
  EXPECT_EQ(items[4].items[0].number, 2);
  EXPECT_FALSE(items[4].items[0].unreadable);
  EXPECT_TRUE(items[4].items[1].unreadable);
  EXPECT_TRUE(items[5].unreadable);
  EXPECT_EQ(items[6].number, 7);  // numbers after an out-of-range one keep their places
  EXPECT_TRUE(v->unreadable);
  EXPECT_EQ(OutOfRange(items[5]).Message(), "number -1E+999 is out of range of a 64-bit float");
  // Both items 4 and 5 hold an out-of-range number; the one named is the first in the text,
  // spelled as it was written.
  EXPECT_EQ(OutOfRange(*v).Message(), "number 1e400 is out of range of a 64-bit float");
}

// The pre-scan that reads every number and the parser must see the same
// numbers in the same order: digits, minus signs and exponents inside
// strings and keys (escaped quotes included) are not numbers, and every
// number lands on its own value.
TEST(JSONRead, NumbersLandOnTheirValuesInTextOrder) {
  // 1.5e400 is expected as 0, the default of number, so it still takes up its place between 13 and
  // 14. The literal with the 0xFF byte is split because \xff15 would read as one longer hex
  // escape.
  const struct {
    const char* text;
    std::vector<double> want;
  } cases[] = {
      {R"([1, "2", 3])", {1, 3}},
      {R"(["\"4", 5, "6\\", 7])", {5, 7}},
      {R"({"8": 9, "-1e5": [10, "11"], "x": -12.5E-1})", {9, 10, -1.25}},
      {R"([true, null, false, 13, "1", 1.5e400, 14])", {13, 0, 14}},
      {"[\"\xff"
       "15\", 16]",
       {16}},  // a byte that is not UTF-8 before the digits
      {"17", {17}},
      {R"(["", -0.0e0, "a1b2"])", {0}},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    std::vector<double> got;
    std::vector<const Value*> todo = {&*v};
    // Walks the tree depth first with its own stack. Children are pushed last to first, so they
    // are popped in text order and got lines up with want.
    while (!todo.empty()) {
      const Value* at = todo.back();
      todo.pop_back();
      if (at->kind == Kind::Number) got.push_back(at->number);
      for (auto it = at->items.rbegin(); it != at->items.rend(); ++it) todo.push_back(&*it);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JSONRead, TextMustBeExactlyOneValue) {
  for (std::string_view ok : {"[]", " \t\r\n[1] \n", "null", "\"s\"", "-0"}) {
    EXPECT_TRUE(Parse(ok).has_value()) << ok;
  }
  // The 1e400 rows check that a number too large for a float must still be well formed: a second
  // fraction or exponent after it is a syntax error.
  for (std::string_view bad :
       {"", "\xEF\xBB\xBF[]", "[] x", "[][]", "[1,]", "{'a':1}", "[01]", "[1.]", "[.5]",
        "[1e400.5]", "[1e400e5]", "[1e4001e400]", "[\"a\x01\"]", "[\"\\x\"]", "[1]\xff", "[NaN]",
        "[\"unterminated]"}) {
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(Parse("\xEF\xBB\xBF[]").error().Message(),
            "invalid character U+FEFF (byte order mark) before the value");
}

TEST(JSONRead, StringsReadBadUTF8AndLoneSurrogatesAsReplacement) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xe2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83e\udd5d")", "\U0001F95D"},
      {R"("\"\\\u0000\u00e9")", std::string("\"\\\0\u00e9", 5)},
      {R"("1e400")", "1e400"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->kind, Kind::String);
    EXPECT_EQ(v->text, c.want) << c.text;
    EXPECT_FALSE(v->unreadable);
  }
}

TEST(JSONRead, ObjectsKeepDuplicatesAndTheLastWins) {
  auto v = Parse(R"({"a":1,"b":true,"a":{"x":null,"x":"s"}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->keys, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(ToJSON(*v), nlohmann::json::parse(R"({"a":{"x":"s"},"b":true})"));
  EXPECT_TRUE(ToJSON(*v)["a"].is_object());
  // The first "a" is still reachable by index. Its type is checked because nlohmann treats 1 and
  // 1.0 as equal, so a comparison would not show that it became a float.
  EXPECT_TRUE(ToJSON(v->items[0]).is_number_float());
}

TEST(JSONRead, KindNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "null"},   {"true", "boolean"}, {"false", "boolean"}, {"-1.5", "number"},
      {"\"\"", "string"}, {"[]", "array"},     {"{}", "object"}};
  for (const auto& [text, name] : cases) EXPECT_EQ(KindName(Parse(text)->kind), name);
  EXPECT_EQ(WrongKind(*Parse("[]"), "object").Message(), "cannot read array as object");
}

}  // namespace
}  // namespace vorn::datafile::json
