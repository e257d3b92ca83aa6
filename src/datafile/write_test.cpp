/*
 * Pins down the exact bytes that encoding a DataFile gives and what Write does to the target's
 * folder. The encoding tests build files in memory and compare the whole text, so key order,
 * number format and omitted keys all count. The tests on WriteFileTest write into a temporary tree
 * and then check contents, mode and the list of entries, so that a failed write must leave the old
 * entry in place and no temporary file behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "base/testing/temp_tree.h"
#include "datafile/data_file.h"

namespace vorn::datafile {
namespace {

DataFile example() {
  DataFile f;
  f.Meta.Operator = "Auto";
  f.Meta.Reviewer = "None";
  f.Meta.Duration = 61.5;
  Segment seg;
  seg.StartTime = 12.5;
  seg.EndTime = 17.5;
  seg.FreqLow = 0;
  seg.FreqHigh = 16000;
  Label label;
  label.Species = "Kiwi";
  label.CallType = "Male";
  label.Certainty = 70;
  label.Filter = "kiwi-vorn-v4";
  seg.Labels.push_back(label);
  f.Segments.push_back(seg);
  return f;
}

// Keys come out sorted, not in the order example() sets the fields, and whole numbers have no
// decimal point.
const std::string kExample =
    R"([{"Duration":61.5,"Operator":"Auto","Reviewer":"None"},)"
    R"([12.5,17.5,0,16000,[{"calltype":"Male","certainty":70,"filter":"kiwi-vorn-v4","species":"Kiwi"}]]])";

TEST(EncodeDataFile, TheExampleFile) {
  auto bytes = example().Encode();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kExample);
  // 55 bytes up to the comma after the metadata and 98 for the rest, so there is no trailing
  // newline.
  EXPECT_EQ(bytes->size(), 153u);
}

TEST(EncodeDataFile, WhichKeysAreWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    DataFile file;
    std::string want;
  };
  std::vector<Case> cases;
  // Each case starts from one default segment with one default label, which edit then changes at
  // once. The edit parameter is auto because every lambda has its own type.
  auto add = [&](std::string name, auto edit, std::string want) {
    DataFile f;
    f.Segments.emplace_back();
    f.Segments[0].Labels.emplace_back();
    edit(f.Meta, f.Segments[0], f.Segments[0].Labels[0]);
    cases.push_back({std::move(name), std::move(f), std::move(want)});
  };
  const std::string emptySeg = R"([{},[0,0,0,0,[{"certainty":0,"species":""}]]])";
  add(
      "everything empty", [](DataMeta&, Segment&, Label&) {}, emptySeg);
  add(
      "no labels", [](DataMeta&, Segment& s, Label&) { s.Labels.clear(); }, "[{},[0,0,0,0,[]]]");
  // NaN belongs here because it compares false with 0, so the test for a duration above 0 leaves
  // it out too.
  for (double d : {0.0, -1.0, nan}) {
    add(
        "duration not above 0", [d](DataMeta& m, Segment&, Label&) { m.Duration = d; }, emptySeg);
  }
  add(
      "every label field",
      [](DataMeta&, Segment&, Label& l) {
        l.Species = "Kiwi", l.Certainty = -5, l.Filter = "f", l.CallType = "Duet";
        l.Comment = "c", l.Bookmark = true;
      },
      R"([{},[0,0,0,0,[{"bookmark":true,"calltype":"Duet","certainty":-5,"comment":"c",)"
      R"("filter":"f","species":"Kiwi"}]]])");
  // An Extra entry replaces the field of the same key, even with another type. Keys are
  // case-sensitive, so "Species" is written beside "species", and a bookmark of false appears
  // although the field alone would be omitted.
  add(
      "extra wins over label fields",
      [](DataMeta&, Segment&, Label& l) {
        l.Species = "Kiwi";
        l.Extra["species"] = 3.0;
        l.Extra["certainty"] = "high";
        l.Extra["bookmark"] = false;
        l.Extra["Species"] = nullptr;
      },
      R"([{},[0,0,0,0,[{"Species":null,"bookmark":false,"certainty":"high","species":3}]]])");
  // Reviewer appears although its field is empty, since Extra entries are added without regard to
  // the fields. Objects nested in Extra are sorted as well: site goes in as b, a and comes out as
  // a, b.
  add(
      "extra wins over metadata fields",
      [](DataMeta& m, Segment& s, Label&) {
        m.Operator = "Auto", m.Duration = 10;
        m.Extra["Duration"] = "ten";
        m.Extra["Reviewer"] = nlohmann::json::array({1, 2});
        m.Extra["site"] = nlohmann::json{{"b", 1}, {"a", 2}};
        s.Labels.clear();
      },
      R"([{"Duration":"ten","Operator":"Auto","Reviewer":[1,2],"site":{"a":2,"b":1}},)"
      R"([0,0,0,0,[]]])");
  add(
      "a comment with < and &", [](DataMeta&, Segment&, Label& l) { l.Comment = "a<b & c"; },
      R"([{},[0,0,0,0,[{"certainty":0,"comment":"a\u003cb \u0026 c","species":""}]]])");
  // Shows both sides of the switch to exponents: 0.000001 is written in full but 1e-7 is not, and
  // 1e21 gains a plus sign. Negative zero keeps its sign.
  add(
      "tiny and huge times",
      [](DataMeta&, Segment& s, Label&) {
        s.StartTime = 1e-7, s.EndTime = 0.000001, s.FreqLow = -0.0, s.FreqHigh = 1e21;
        s.Labels.clear();
      },
      "[{},[1e-7,0.000001,-0,1e+21,[]]]");
  for (const Case& c : cases) {
    auto bytes = c.file.Encode();
    ASSERT_TRUE(bytes.has_value()) << c.name;
    EXPECT_EQ(*bytes, c.want) << c.name;
  }
}

class WriteFileTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return tree_.path(name); }
  static std::string contents(const std::string& p) { return testdir::TempTree::contents(p); }
  std::vector<std::string> entries() const { return tree_.entries(); }

  testdir::TempTree tree_;
};

TEST_F(WriteFileTest, NewFileHasTheBytesAndMode0644EvenOverA0600File) {
  const std::string target = path("rec.wav.data");
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Write returns an error or nothing, so has_value() means that it failed.
  ASSERT_FALSE(example().Write(target).has_value());
  EXPECT_EQ(contents(target), kExample);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions. The old file's
  // 0600 must not carry over.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The only entry left is the target, so the temporary file is gone.
  EXPECT_EQ(entries(), std::vector<std::string>{"rec.wav.data"});
}

TEST_F(WriteFileTest, NumbersJSONCannotCarryFailAndWriteNothing) {
  const std::string target = path("a.data");
  std::ofstream(target) << "old";
  DataFile f = example();
  f.Segments[0].EndTime = std::numeric_limits<double>::infinity();
  auto err = f.Write(target);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unsupported value: +Inf");
  // Starts again from a valid file, so the infinity set above cannot cause the second error.
  f = example();
  // The NaN sits in an array inside Extra, so nested values have to be checked as well as the
  // fields.
  f.Meta.Extra["x"] = nlohmann::json::array({std::nan("")});
  err = f.Write(path("b.data"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "unsupported value: NaN");
  EXPECT_EQ(contents(target), "old");
  // The second write had no old file to keep, so b.data must not have been created at all.
  EXPECT_EQ(entries(), std::vector<std::string>{"a.data"});
}

// A file cannot be renamed over a directory, so the write gets as far as its last step and fails
// there.
TEST_F(WriteFileTest, ADirectoryAtTheTargetFailsTheRenameAndStays) {
  const std::string target = path("a.wav.data");
  std::filesystem::create_directory(target);
  std::ofstream(path("a.wav.data/inside")) << "kept";
  auto err = example().Write(target);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->SysCode(), 0);
  // Only the start of the message is compared, which leaves the rest of the temporary name and the
  // system's wording open.
  EXPECT_TRUE(err->Message().starts_with("rename " + path(".a.wav.data.tmp"))) << err->Message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(contents(path("a.wav.data/inside")), "kept");
  // The temporary file must be removed after a failed rename too.
  EXPECT_EQ(entries(), std::vector<std::string>{"a.wav.data"});
}

}  // namespace
}  // namespace vorn::datafile
