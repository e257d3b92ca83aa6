/*
 * Decodes .data documents and pins down what comes out, in strict mode, where a bad segment fails
 * the whole read, and in lenient mode, where it is skipped or repaired. The in-memory tests mostly
 * compare text: a document goes through decodeDataFile and back through Encode, so expected
 * results show sorted keys, segments and labels, not the input's order. The tests on ReadFileTest
 * run parseDataFile on entries of a temporary tree and cover file errors and the default warning
 * output. The last test checks filter matching on segments built by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_tree.h"
#include "datafile/data_file.h"

namespace vorn::datafile {
namespace {

// A read's outcome in one text: the re-encoded file, or the error message.
struct Outcome {
  // A document that decodes but cannot be encoded again gives "encode error: " and the message, so
  // the two kinds of failure stay apart.
  std::string text;
  std::vector<std::string> warnings;
  // Stays empty after a failed decode, because read() returns before it copies the loss.
  std::optional<std::string> metaLost;
};

// Decodes under the fixed name "x.data", which is why the expected messages and warnings below say
// "in x.data".
Outcome read(std::string_view doc, bool strict) {
  Outcome out;
  std::optional<Error> lost;
  ReadOptions options;
  // The line arrives as a view, so it is copied into a string that outlives the callback.
  options.warn = [&](std::string_view line) { out.warnings.emplace_back(line); };
  options.metaLost = &lost;
  auto file = decodeDataFile(doc, "x.data", strict, options);
  if (!file) {
    out.text = "error: " + file.error().Message();
    return out;
  }
  // EXPECT and not ASSERT: an ASSERT returns without a value, which does not compile in a function
  // returning Outcome.
  EXPECT_EQ(file->FilePath, "x.data");
  auto bytes = file->Encode();
  out.text = bytes ? *bytes : "encode error: " + bytes.error().Message();
  if (lost) out.metaLost = lost->Message();
  return out;
}

// One table for both modes: each document with what a strict and a lenient
// read make of it (the file as re-encoded, or "error: " and the message),
// and the lenient read's warnings.
struct Case {
  // An owning string, since some documents are built by concatenation and one holds a NUL byte,
  // where a plain C string would end.
  std::string doc;
  // The bare text "error: parse JSON: " marks a case whose message is checked only up to that
  // prefix, in both modes.
  std::string strict;
  std::string lenient = {};  // empty: the same as strict
  // Expected from the lenient read only, in order; the strict read must give none.
  std::vector<std::string> warnings = {};
};

// Must stay above kCases, whose initializers use it: globals in one source file are initialized in
// the order they are defined.
const std::string kSkip = "warning: skipping invalid segment ";

// Segments are numbered from 1, as element 0 is the metadata, but labels from 0. In a lenient read
// a bad number becomes 0, a label field of the wrong type keeps its value under its key, a label
// that is neither object nor null is dropped, and only a skipped segment warns. Certainty is cut
// toward zero and capped at the 64-bit maximum: 87.9 gives 87, -3.7 gives -3, -0.5 gives 0 and
// 1e30 gives 9223372036854775807. For a repeated key the last value wins.
const Case kCases[] = {
    // The whole file.
    {"[{}]", "[{}]"},
    {" [ { } ] \n", "[{}]"},
    {"[]", "error: empty .data file"},
    {"null", "error: empty .data file"},
    {"{}", "error: parse JSON: cannot read object as array"},
    {"\"[{}]\"", "error: parse JSON: cannot read string as array"},
    {"\xEF\xBB\xBF[{}]",
     "error: parse JSON: invalid character U+FEFF (byte order mark) before the value"},
    {"[{}," + std::string(1000, '['), "error: parse JSON: nesting deeper than 1000 levels"},
    // A NUL after the value is trailing text like any other byte.
    {R"([{"Operator":"Jo"}])" + std::string(1, '\0') + R"([{},[1,2,3,4,[]]])",
     "error: parse JSON: invalid character U+0000 (NUL) after the value"},
    // Metadata.
    {"[[1,2],[0,1,2,3,[]]]", "[{},[0,1,2,3,[]]]"},
    {"[null]", "[{}]"},
    {R"([{"Operator":5,"Reviewer":"R","Duration":"long","operator":"x"}])",
     R"([{"Duration":"long","Operator":5,"Reviewer":"R","operator":"x"}])"},
    {R"([{"Operator":"a","Operator":"b","Duration":0}])", R"([{"Operator":"b"}])"},
    {R"([{"Operator":"x","a":1e400},[1,2,3,4,[]]])", "[{},[1,2,3,4,[]]]"},
    {R"([{"a":1e400,"a":1}])", "[{}]"},  // the overwritten value still counts
    {"[{\"Operator\":\"a\xff\"}]", "[{\"Operator\":\"a\xEF\xBF\xBD\"}]"},
    {R"([{"Operator":"\ud800"}])", "[{\"Operator\":\"\xEF\xBF\xBD\"}]"},
    // Segments.
    {"[{},\"seg\"]",
     "error: invalid segment 1 in x.data: cannot read string as array",
     "[{}]",
     {kSkip + "1 in x.data: cannot read string as array"}},
    {"[{},[1,2,3,4]]",
     "error: invalid segment 1 in x.data: segment too short",
     "[{}]",
     {kSkip + "1 in x.data: segment too short"}},
    {"[{},null]",
     "error: invalid segment 1 in x.data: segment too short",
     "[{}]",
     {kSkip + "1 in x.data: segment too short"}},
    {"[{},[1,2,3,4,[],6]]",
     "error: invalid segment 1 in x.data: segment has 6 elements, want exactly 5",
     "[{},[1,2,3,4,[]]]"},
    {"[{},[1,2,3,4,[]],[1,2,3,4,[],1e400,{]]", "error: parse JSON: "},
    {"[{},[1,2,3,4,[]],[5,6,7,8,[],1e400]]",
     "error: invalid segment 2 in x.data: segment has 6 elements, want exactly 5",
     "[{},[1,2,3,4,[]],[5,6,7,8,[]]]"},
    // The four numbers.
    {R"([{},["1",2,3,4,[]]])",
     "error: invalid segment 1 in x.data: start time: expected number, got string",
     "[{},[0,2,3,4,[]]]"},
    {"[{},[1,2,3,null,[]]]",
     "error: invalid segment 1 in x.data: freq high: expected number, got null",
     "[{},[1,2,3,0,[]]]"},
    {"[{},[1,true,{},[],[]]]",
     "error: invalid segment 1 in x.data: end time: expected number, got boolean",
     "[{},[1,0,0,0,[]]]"},
    {"[{},[1e400,2,3,4,[]]]",
     "error: invalid segment 1 in x.data: start time: number 1e400 is out of range of a 64-bit "
     "float",
     "[{},[0,2,3,4,[]]]"},
    {"[{},[-0,1e-400,0.5e1,1E2,[]]]", "[{},[-0,0,5,100,[]]]"},
    // The labels element.
    {"[{},[1,2,3,4,null]]", "error: invalid segment 1 in x.data: labels: expected array, got null",
     "[{},[1,2,3,4,[]]]"},
    {"[{},[1,2,3,4,{}]]", "error: invalid segment 1 in x.data: labels: expected array, got object",
     "[{},[1,2,3,4,[]]]"},
    {R"([{},[1,2,3,4,[{"species":"a"},{"x":-1e999}]]])",
     "error: invalid segment 1 in x.data: labels: number -1e999 is out of range of a 64-bit float",
     R"([{},[1,2,3,4,[{"certainty":0,"species":"a"}]]])"},
    // Labels.
    {"[{},[1,2,3,4,[5]]]",
     "error: invalid segment 1 in x.data: label 0: label is not an object: cannot read number as "
     "object",
     "[{},[1,2,3,4,[]]]"},
    {"[{},[1,2,3,4,[null]]]", R"([{},[1,2,3,4,[{"certainty":0,"species":""}]]])"},
    {R"([{},[1,2,3,4,[{"species":"a","certainty":87.9},{"species":"b","certainty":-3.7},)"
     R"({"species":"c","certainty":-0.5},{"species":"d","certainty":1e30}]]])",
     R"([{},[1,2,3,4,[{"certainty":87,"species":"a"},{"certainty":-3,"species":"b"},)"
     R"({"certainty":0,"species":"c"},{"certainty":9223372036854775807,"species":"d"}]]])"},
    {R"([{},[1,2,3,4,[{"certainty":"high"}]]])",
     "error: invalid segment 1 in x.data: label 0: field \"certainty\": expected number, got "
     "string",
     R"([{},[1,2,3,4,[{"certainty":"high","species":""}]]])"},
    {R"([{},[1,2,3,4,[{"certainty":"x","species":1,"filter":true}]]])",
     "error: invalid segment 1 in x.data: label 0: field \"species\": expected string, got number",
     R"([{},[1,2,3,4,[{"certainty":"x","filter":true,"species":1}]]])"},
    {R"([{},[1,2,3,4,[{"species":"b","bookmark":1},{"species":"a"}]]])",
     "error: invalid segment 1 in x.data: label 0: field \"bookmark\": expected boolean, got "
     "number",
     R"([{},[1,2,3,4,[{"certainty":0,"species":"a"},{"bookmark":1,"certainty":0,"species":"b"}]]])"},
    {R"([{},[1,2,3,4,[{"species":"a","Species":"B","bookmark":true,"bookmark":false}]]])",
     R"([{},[1,2,3,4,[{"Species":"B","certainty":0,"species":"a"}]]])"},
    {R"([{},[1,2,3,4,[{"calltype":[],"comment":{},"filter":null}]]])",
     "error: invalid segment 1 in x.data: label 0: field \"filter\": expected string, got null",
     R"([{},[1,2,3,4,[{"calltype":[],"certainty":0,"comment":{},"filter":null,"species":""}]]])"},
    // Sorting, and the first failure in file order.
    {R"([{},[5,6,0,1,[]],[1,2,0,1,[{"species":"Kiwi"},{"species":"Don't Know"}]],[3,4,0,1,[]]])",
     R"([{},[1,2,0,1,[{"certainty":0,"species":"Don't Know"},{"certainty":0,"species":"Kiwi"}]],)"
     R"([3,4,0,1,[]],[5,6,0,1,[]]])"},
    {R"([{},[1,2,3,4,[]],["a",2,3,4,[]],[1,2,3],{}])",
     "error: invalid segment 2 in x.data: start time: expected number, got string",
     "[{},[0,2,3,4,[]],[1,2,3,4,[]]]",
     {kSkip + "3 in x.data: segment too short",
      kSkip + "4 in x.data: cannot read object as array"}},
};

TEST(ReadDataFile, MalformedDocumentsStrictAndLenient) {
  for (const Case& c : kCases) {
    // Adds the document to any failure in this pass of the loop; without it a failure would not
    // tell which case broke.
    SCOPED_TRACE(c.doc);
    const Outcome strict = read(c.doc, true);
    const Outcome lenient = read(c.doc, false);
    // Compares the whole string, so cases that spell out a message after the prefix, such as
    // "cannot read object as array", still go through the exact checks below.
    if (c.strict == "error: parse JSON: ") {  // the JSON library's own wording follows
      EXPECT_THAT(strict.text, testing::StartsWith(c.strict));
      EXPECT_THAT(lenient.text, testing::StartsWith(c.strict));
      continue;
    }
    EXPECT_EQ(strict.text, c.strict);
    // Empty can stand for "same as strict" because no expected text is empty: the shortest
    // successful one is "[{}]".
    EXPECT_EQ(lenient.text, c.lenient.empty() ? c.strict : c.lenient);
    // Holds for failing cases too: a strict read stops at the first bad segment instead of
    // skipping it with a warning.
    EXPECT_TRUE(strict.warnings.empty());
    // Compares count and order as well, so a value quietly replaced by 0 must not add a line.
    EXPECT_EQ(lenient.warnings, c.warnings);
  }
}

TEST(ReadDataFile, SyntaxErrorsWrapTheParsersMessage) {
  for (std::string_view doc : {"", "[{}] x", "[{}][]", "[{},]", "[{\"a\":01}]"}) {
    const Outcome got = read(doc, true);
    EXPECT_THAT(got.text, testing::StartsWith("error: parse JSON: parse error at line 1")) << doc;
  }
}

// Lost metadata does not fail a read, not even a strict one, so metaLost is the caller's only sign
// of it. A null element counts as empty rather than lost, and an Operator of the wrong type is not
// lost either, since it is written back as 5. One number out of range, however deep, loses the
// whole object.
TEST(ReadDataFile, ReportsMetadataThatCouldNotBeKept) {
  struct {
    std::string doc;
    // Empty when the read has nothing to report as lost.
    std::optional<std::string> lost;
    std::string text;
  } cases[] = {
      {"[{}]", std::nullopt, "[{}]"},
      {"[null]", std::nullopt, "[{}]"},
      {R"([{"Operator":5}])", std::nullopt, R"([{"Operator":5}])"},
      {"[[1,2]]", "metadata is not an object", "[{}]"},
      {"[\"meta\"]", "metadata is not an object", "[{}]"},
      {"[true,[1,2,3,4,[]]]", "metadata is not an object", "[{},[1,2,3,4,[]]]"},
      {R"([{"a":{"b":[1e400]}}])", "metadata: number 1e400 is out of range of a 64-bit float",
       "[{}]"},
  };
  for (const auto& c : cases) {
    // Both modes must agree, as strictness has no effect on metadata.
    for (bool strict : {true, false}) {
      const Outcome got = read(c.doc, strict);
      EXPECT_EQ(got.metaLost, c.lost) << c.doc;
      EXPECT_EQ(got.text, c.text) << c.doc;  // read all the same, as empty metadata
    }
  }
}

TEST(ReadDataFile, ExtraAtEveryLevelRoundTrips) {
  // Keys, segments and labels are deliberately out of order here: the segment starting at 10 comes
  // before the one at 2, and Kiwi before Don't Know.
  const std::string doc = R"([
    {"Reviewer": "Ann", "site": {"name": "Okarito", "grid": [1, 2.5, -0, null, true, false]},
     "Duration": 3600, "z": "\u003c&\u2028", "Operator": "Auto"},
    [10, 15.25, 0, 16000, [
      {"species": "Kiwi", "certainty": 90, "filter": "manual", "calltype": "Female",
       "comment": "close \"call\"", "bookmark": true, "notes": {"b": [], "a": {}, "B": 1e-7}},
      {"species": "Don't Know", "certainty": 0, "extra": 1e21}]],
    [2, 3, 100, 200, []]])";
  const std::string want =
      R"([{"Duration":3600,"Operator":"Auto","Reviewer":"Ann",)"
      R"("site":{"grid":[1,2.5,-0,null,true,false],"name":"Okarito"},"z":"\u003c\u0026\u2028"},)"
      R"([2,3,100,200,[]],)"
      R"([10,15.25,0,16000,[{"certainty":0,"extra":1e+21,"species":"Don't Know"},)"
      R"({"bookmark":true,"calltype":"Female","certainty":90,"comment":"close \"call\"",)"
      R"("filter":"manual","notes":{"B":1e-7,"a":{},"b":[]},"species":"Kiwi"}]]])";
  auto first = decodeDataFile(doc, "a", true, {});
  // Stops the test on failure, as the lines below dereference the result.
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Meta.Operator, "Auto");
  EXPECT_EQ(first->Meta.Duration, 3600);
  // Both indexes count after sorting: segment 1 is the one starting at 10, and label 1 is Kiwi,
  // behind Don't Know.
  EXPECT_EQ(first->Segments[1].Labels[1].CallType, "Female");
  EXPECT_TRUE(first->Segments[1].Labels[1].Bookmark);
  // A key with no field of its own is kept in Extra, from where Encode writes it back.
  EXPECT_EQ(first->Segments[1].Labels[1].Extra.count("notes"), 1u);
  auto bytes = first->Encode();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, want);

  // A second pass must change nothing: the encoded text decodes to an equal file and encodes to
  // the same bytes.
  auto second = decodeDataFile(*bytes, "a", true, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second->Encode().value(), want);
}

class ReadFileTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return tree_.path(name); }

  // GoogleTest builds a new fixture for each test, so no test sees another's entries.
  testdir::TempTree tree_;
};

TEST_F(ReadFileTest, ReadsTheFileAndNeverChangesIt) {
  const std::string p = path("a.wav.data");
  const std::string doc = "[{},[3,4,0,1,[]],[1,2,0,1,[{\"species\":\"Kiwi\"}]]]";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is parsed.
  std::ofstream(p) << doc;
  auto file = parseDataFile(p, true);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(file->FilePath, p);
  ASSERT_EQ(file->Segments.size(), 2u);
  // The segment starting at 1 is second in the file but first in memory, so sorting has taken
  // place.
  EXPECT_EQ(file->Segments[0].StartTime, 1);
  std::ifstream in(p);
  // The file still lists the segment starting at 3 first: the sorted order is not written back.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), doc);
}

// Leniency covers what a document contains, not whether it can be read, so both modes must give
// the same error.
TEST_F(ReadFileTest, EntriesThatCannotBeReadAsFiles) {
  ASSERT_EQ(::mkfifo(path("fifo.data").c_str(), 0600), 0);  // would block a plain read
  std::filesystem::create_directory(path("dir.data"));
  // A missing entry fails when it is opened, the other two are reported as failed reads.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.data", "open " + path("missing.data") + ": no such file or directory"},
      {"dir.data", "read " + path("dir.data") + ": is a directory"},
      {"fifo.data", "read " + path("fifo.data") + ": not a regular file"},
  };
  for (const auto& [name, want] : cases) {
    for (bool strict : {true, false}) {
      auto file = parseDataFile(path(name), strict);
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().Message(), want);
    }
  }
}

// With no warn callback given, the lines go to stderr.
TEST_F(ReadFileTest, LenientWarningsGoToStderrAsWholeLines) {
  const std::string p = path("w.data");
  std::ofstream(p) << "[{},[1,2],[1,2,3,4,[]]]";
  // The capture has to start before the parse and ends before the first ASSERT, so a failing check
  // does not leave stderr redirected.
  testing::internal::CaptureStderr();
  auto file = parseDataFile(p, false);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->Segments.size(), 1u);
  // Lines handed to a callback carry no newline, as kCases shows; the one expected here belongs to
  // the stderr output.
  EXPECT_EQ(err, "warning: skipping invalid segment 1 in " + p + ": segment too short\n");
}

// An empty filter matches every segment, even one without labels. Any other filter needs a label
// whose Filter is equal byte for byte.
TEST(HasFilterLabel, MatchesExactlyOrEverythingForTheEmptyFilter) {
  Segment none;
  Segment some;
  some.Labels.resize(2);
  some.Labels[0].Filter = "manual";
  // The match sits on the second label, so looking at the first one alone would fail the test.
  some.Labels[1].Filter = "kiwi-vorn-v4";
  Segment near;
  near.Labels.resize(2);
  // Near misses: this one differs in case, the next by a trailing space.
  near.Labels[0].Filter = "Kiwi-vorn-v4";
  near.Labels[1].Filter = "kiwi-vorn-v4 ";
  EXPECT_TRUE(none.HasFilterLabel(""));
  EXPECT_FALSE(none.HasFilterLabel("kiwi-vorn-v4"));
  EXPECT_TRUE(some.HasFilterLabel("kiwi-vorn-v4"));
  EXPECT_TRUE(some.HasFilterLabel(""));
  EXPECT_FALSE(near.HasFilterLabel("kiwi-vorn-v4"));
}

}  // namespace
}  // namespace vorn::datafile
