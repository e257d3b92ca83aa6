/*
 * Feeds JSON text to parseHeader and checks the header or the error message that comes back. Two
 * helpers carry every case: one records a failure if the text is refused and hands back the
 * header, the other records a failure if it is accepted and hands back the message. The tests
 * share no state and can run in any order. Together they fix how keys are matched, what repeats
 * and nulls do, how numbers are rounded, and how errors are worded.
 */
#include "model/header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vorn::model {
namespace {

// Uses EXPECT, since gtest's ASSERT macros need a function returning void. After a refusal the
// caller goes on with a default header, so its later checks for empty or zero fields may still
// pass; the failure recorded here is what counts.
header parseOK(const std::string& text) {
  Result<header> h = parseHeader(text);
  EXPECT_TRUE(h.has_value()) << text << ": " << (h ? "" : h.error().Message());
  return h.value_or(header{});
}

// Text that parses gives "", which no caller accepts as a message.
std::string parseErr(const std::string& text) {
  Result<header> h = parseHeader(text);
  EXPECT_FALSE(h.has_value()) << text;
  return h ? "" : h.error().Message();
}

TEST(Header, KeysMatchWhateverTheirCaseAndUnknownKeysAreIgnored) {
  // The last piece is not a raw string, so the compiler puts the characters themselves into the
  // text rather than leaving JSON escapes for the parser.
  const header h =
      parseOK(R"({"NAME":"n","Filter":"f","dUmmy":true,"ARCH":{"Hidden":64,"CH":[1,2]},)"
              R"("spec":{"Sample_Rate":8000,"LOG_FLOOR":1e-6},"extra":{"hidden":5,"x":[[{}]]},)"
              // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
              "\"call_head\":{\"\u212Aiwi\":[1.5]},\"\u017Fd\":2}");
  EXPECT_EQ(h.Name, "n");
  EXPECT_EQ(h.Filter, "f");
  EXPECT_TRUE(h.Dummy);
  EXPECT_EQ(h.Arch.Hidden, 64);
  EXPECT_EQ(h.Arch.Ch, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(h.Spec.SampleRate, 8000);
  EXPECT_EQ(h.Spec.LogFloor, 1e-6);
  // ASSERT ends the test here, before an empty CallHead could be dereferenced.
  ASSERT_TRUE(h.CallHead);
  EXPECT_EQ(h.CallHead->Kiwi, (std::vector<float>{1.5f}));
  EXPECT_EQ(h.Sd, 2.0f);
  // Other non-ASCII characters match nothing.
  EXPECT_EQ(parseOK("{\"n\u00e4me\":\"x\"}").Name, "");
}

TEST(Header, TheLastKeyForAFieldWins) {
  // Order in the text decides: the exact lower-case spelling gets no preference over HIDDEN.
  EXPECT_EQ(parseOK(R"({"arch":{"hidden":1,"HIDDEN":2}})").Arch.Hidden, 2);
  EXPECT_EQ(parseOK(R"({"arch":{"HIDDEN":2,"hidden":1}})").Arch.Hidden, 1);
  // A repeated object or list replaces the earlier one whole.
  const header h = parseOK(R"({"arch":{"ch":[1],"hidden":4},"Arch":{"tpool":3},"ch":[9]})");
  // The second object names just tpool, so ch and hidden fall back to empty and 0. The top-level
  // ch is an unknown key and does not reach Arch.
  EXPECT_TRUE(h.Arch.Ch.empty());
  EXPECT_EQ(h.Arch.Hidden, 0);
  EXPECT_EQ(h.Arch.TPool, 3);
  EXPECT_EQ(parseOK(R"({"outputs":["a","b"],"Outputs":["c"]})").Outputs,
            (std::vector<std::string>{"c"}));
  const header r = parseOK(R"({"rules":{"top_k":5},"RULES":{"gap_multiplier":2}})");
  ASSERT_TRUE(r.Rules);
  EXPECT_EQ(r.Rules->TopK, 0);
  EXPECT_EQ(r.Rules->GapMultiplier, 2);
}

TEST(Header, NullObjectsAreAbsent) {
  const header h =
      parseOK(R"({"rules":{"top_k":5},"Rules":null,"call_head":null,"name":"a","NAME":null,)"
              R"("arch":{"ch":[1],"CH":null,"pools":[null]}})");
  EXPECT_FALSE(h.Rules);
  EXPECT_FALSE(h.CallHead);
  EXPECT_EQ(h.Name, "a");  // null leaves a scalar as it was
  EXPECT_TRUE(h.Arch.Ch.empty());
  // A null element still takes its place in the list, as a pair of zeros.
  EXPECT_EQ(h.Arch.Pools, (std::vector<std::array<int64_t, 2>>{{0, 0}}));
  EXPECT_EQ(parseOK("null").Name, "");
}

// Fields missing from a given rules object are zero, while a missing object leaves Rules empty, so
// callers can tell the two apart.
TEST(Header, RulesObjectReplacesTheDefaultsWhole) {
  const header h = parseOK(R"({"rules":{"detector_threshold":0.25}})");
  ASSERT_TRUE(h.Rules);
  EXPECT_EQ(h.Rules->DetectorThreshold, 0.25);
  EXPECT_EQ(h.Rules->GapMultiplier, 0);
  EXPECT_EQ(h.Rules->NotKiwiBelow, 0);
  EXPECT_FALSE(parseOK("{}").Rules);
}

TEST(Header, Float32FieldsAreRoundedFromTheText) {
  // Just above the midpoint between 1 and the next float: rounding through a
  // double would land on the midpoint and then round to even, down to 1.
  EXPECT_EQ(parseOK(R"({"mu":1.0000000596046448})").Mu, std::nextafter(1.0f, 2.0f));
  EXPECT_EQ(parseOK(R"({"mu":0.1})").Mu, 0.1f);
  EXPECT_EQ(parseOK(R"({"mu":-9})").Mu, -9.0f);
  // The largest finite float. 3.4028236e38, among the type errors below, lies past the rounding
  // limit of about 3.40282357e38 and is refused.
  EXPECT_EQ(parseOK(R"({"mu":3.4028235e38})").Mu, 3.4028235e38f);
  EXPECT_EQ(parseOK(R"({"mu":1e-50})").Mu, 0.0f);  // too small rounds to zero
  EXPECT_EQ(parseOK(R"({"mu":123456e-60})").Mu, 0.0f);
  // -0 compares equal to 0, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(parseOK(R"({"mu":-1e-50})").Mu));
  EXPECT_EQ(parseOK(R"({"call_head":{"male_b":3.115375600971011}})").CallHead->MaleB,
            3.115375600971011f);
}

TEST(Header, TypeErrors) {
  // Messages start with the path to the value, indices from 0, or with "header" for the outermost
  // value. Integers are judged by spelling, so 1e2 and 1.0 fail although whole.
  // 9223372036854775808 is 2^63, one past the largest 64-bit integer.
  const struct {
    std::string text, message;
  } cases[] = {
      {R"({"arch":{"hidden":1.5}})", "arch.hidden: 1.5 is not an integer"},
      {R"({"arch":{"hidden":1e2}})", "arch.hidden: 1e2 is not an integer"},
      {R"({"arch":{"hidden":1.0}})", "arch.hidden: 1.0 is not an integer"},
      {R"({"arch":{"ch":[4,2.5]}})", "arch.ch[1]: 2.5 is not an integer"},
      {R"({"arch":{"bins":9223372036854775808}})",
       "arch.bins: 9223372036854775808 out of range for a 64-bit integer"},
      {R"({"arch":{"bins":-9223372036854775809}})",
       "arch.bins: -9223372036854775809 out of range for a 64-bit integer"},
      {R"({"spec":{"hop":99999999999999999999}})",
       "spec.hop: 99999999999999999999 out of range for a 64-bit integer"},
      {R"({"mu":1e39})", "mu: 1e39 out of range for a 32-bit float"},
      {R"({"mu":3.4028236e38})", "mu: 3.4028236e38 out of range for a 32-bit float"},
      {R"({"mu":100000000000000000000000000000000000000000000000000e-10})",
       "mu: 100000000000000000000000000000000000000000000000000e-10 out of range for a 32-bit "
       "float"},
      {R"({"call_head":{"kiwi":[0,-1e40]}})",
       "call_head.kiwi[1]: -1e40 out of range for a 32-bit float"},
      {R"({"name":3})", "name: want string, got number 3"},
      {R"({"dummy":1})", "dummy: want boolean, got number 1"},
      {R"({"sd":"2"})", R"(sd: want number, got string "2")"},
      {R"({"arch":[]})", "arch: want object, got list"},
      {R"({"arch":{"ch":{}}})", "arch.ch: want list, got object"},
      {R"({"rules":true})", "rules: want object, got boolean true"},
      {R"({"tensors":[{"shape":[1,"2"]}]})",
       R"(tensors[0].shape[1]: want integer, got string "2")"},
      {R"({"arch":{"pools":[[1,2,3]]}})", "arch.pools[0]: want a pair of integers"},
      {R"({"arch":{"pools":[[2,2],[1]]}})", "arch.pools[1]: want a pair of integers"},
      {R"({"arch":{"pools":[[2,[2]]]}})", "arch.pools[0][1]: want integer, got list"},
      {"[]", "header: want object, got list"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseErr(c.text), c.message) << c.text;
}

TEST(Header, SyntaxErrorsFail) {
  // 1e400 exceeds even a double. Wording is left open here: any non-empty message passes.
  for (const std::string text : {"", "{", R"({"name":"a"} x)", R"({"name":"a",})", "{'a':1}",
                                 "{\"name\":\"\x01\"}", R"({"mu":1e400})"}) {
    EXPECT_NE(parseErr(text), "") << text;
  }
}

TEST(Header, InvalidUTF8BecomesReplacementCharacters) {
  // Each bad byte gets its own replacement, and the z after \xc0 survives.
  EXPECT_EQ(parseOK("{\"name\":\"a\xff\xc0z\"}").Name, "a\uFFFD\uFFFDz");
}

TEST(Header, DeeplyNestedUnknownValuesAreSkipped) {
  // Deep enough that a skipper recursing once per level could exhaust the stack. Finding name
  // afterwards shows that parsing resumes at the right place.
  const int depth = 200000;
  std::string nested;
  for (int i = 0; i < depth; ++i) nested += R"({"a":)";
  nested += "1" + std::string(depth, '}');
  const header h = parseOK(R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                           R"(,"y":)" + nested + R"(,"name":"deep"})");
  EXPECT_EQ(h.Name, "deep");
}

}  // namespace
}  // namespace vorn::model
