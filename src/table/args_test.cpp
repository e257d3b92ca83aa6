/*
 * Checks what ParseArgs makes of word lists that leave out the program name. Accepted lines are
 * compared field by field with the expected options, while refused lines need status 2 and some
 * message. Two messages are compared in full, so changing their wording breaks a test.
 */
#include "table/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::table {
namespace {

Args parse(std::vector<std::string_view> args) { return ParseArgs(args); }

TEST(ParseArgs, GoodCommandLines) {
  struct {
    std::vector<std::string_view> args;
    Mode mode;
    TableFormat format;
    // nullptr expects an unset filter, and "" expects one that is set but empty, as "--filter="
    // gives. Kept treats the two differently: unset keeps every label, empty keeps just the labels
    // whose Filter is empty.
    const char* filter;  // nullptr for none
    const char* out;
    const char* folder;
  } cases[] = {
      {{"rec"}, Mode::Segments, TableFormat::CSV, nullptr, "", "rec"},
      {{"--files", "rec"}, Mode::Files, TableFormat::CSV, nullptr, "", "rec"},
      {{"rec", "--hourly", "--format", "tsv"}, Mode::Hourly, TableFormat::TSV, nullptr, "", "rec"},
      {{"--filter", "kiwi-vorn-v4", "rec"},
       Mode::Segments,
       TableFormat::CSV,
       "kiwi-vorn-v4",
       "",
       "rec"},
      {{"--filter=", "rec"}, Mode::Segments, TableFormat::CSV, "", "", "rec"},
      {{"--format=selections", "--out", "t", "rec"},
       Mode::Segments,
       TableFormat::Selections,
       nullptr,
       "t",
       "rec"},
      {{"--files", "--", "--hourly"}, Mode::Files, TableFormat::CSV, nullptr, "", "--hourly"},
      {{"-"}, Mode::Segments, TableFormat::CSV, nullptr, "", "-"},
  };
  for (const auto& c : cases) {
    const Args a = parse(c.args);
    // ASSERT leaves the whole test here, so the dereferences below never touch empty options and
    // the rows after a failing one do not run.
    ASSERT_TRUE(a.options.has_value()) << a.message;
    EXPECT_EQ(a.options->mode, c.mode);
    EXPECT_EQ(a.options->format, c.format);
    EXPECT_EQ(a.options->filter.has_value(), c.filter != nullptr);
    if (c.filter != nullptr) {
      EXPECT_EQ(*a.options->filter, c.filter);
    }
    EXPECT_EQ(a.options->outDir, c.out);
    EXPECT_EQ(a.options->folder, c.folder);
  }
}

TEST(ParseArgs, LogAndTimePattern) {
  const Args a = parse({"--files", "--log", "run.err", "--time-from=x_%Y%m%d%H%M", "rec"});
  ASSERT_TRUE(a.options) << a.message;
  EXPECT_EQ(a.options->log, "run.err");
  ASSERT_TRUE(a.options->timeFrom);
  EXPECT_EQ(a.options->timeFrom->Elements().size(), 7u);  // x, _ and five fields
  // The extension is dropped, so the pattern has to cover exactly "x_202411032105"; without %S the
  // second counts as 0.
  EXPECT_EQ(ReadStart("x_202411032105.wav", {*a.options->timeFrom}).why, NameStart::Found);
  const Args b = parse({"--log=run.err", "--files", "rec"});
  ASSERT_TRUE(b.options) << b.message;
  EXPECT_EQ(b.options->log, "run.err");
  EXPECT_FALSE(b.options->timeFrom);
  EXPECT_EQ(parse({"--hourly", "--log", "r", "rec"}).message, "--log is for --files");
  // All five required fields are present, so the unknown letter is the one thing wrong with this
  // pattern.
  EXPECT_EQ(parse({"--time-from", "%Y%m%d%H%M%Q", "rec"}).message,
            "time pattern \"%Y%m%d%H%M%Q\" has an unknown %Q");
}

TEST(ParseArgs, HelpAndWrongCommandLines) {
  EXPECT_FALSE(parse({"-h"}).options);
  // Status 0 is also the default in Args, so the missing options checked above are what tell a
  // help request from an accepted line.
  EXPECT_EQ(parse({"-h"}).status, 0);
  EXPECT_EQ(parse({"rec", "--help"}).status, 0);
  // The rows cover missing and repeated words, unknown values, and options that do not go
  // together, such as selections without --out or --log without --files. "%Y%m%d" is refused
  // because it has neither hour nor minute.
  const std::vector<std::vector<std::string_view>> wrong = {
      {},
      {"a", "b"},
      {"--files", "--hourly", "rec"},
      {"--files", "--files", "rec"},
      {"--format", "xml", "rec"},
      {"--format", "csv", "--format", "tsv", "rec"},
      {"--filter"},
      {"rec", "--filter"},
      {"--filter", "a", "--filter", "b", "rec"},
      {"--format", "selections", "rec"},
      {"--format", "selections", "--files", "--out", "t", "rec"},
      {"--format", "selections", "--hourly", "--out", "t", "rec"},
      {"--out", "t", "rec"},
      {"--out=", "--format", "selections", "rec"},
      {"--files=yes", "rec"},
      {"-x", "rec"},
      {"--verbose", "rec"},
      {"--log", "run.err", "rec"},
      {"--hourly", "--log", "run.err", "rec"},
      {"--files", "--log=", "rec"},
      {"--files", "--log", "a", "--log", "b", "rec"},
      {"--time-from", "%Y%m%d", "rec"},
      {"--time-from", "%Y%m%d%H%M", "--time-from", "%Y%m%d%H%M", "rec"},
      {"rec", "--time-from"},
  };
  for (const auto& args : wrong) {
    const Args a = parse(args);
    EXPECT_FALSE(a.options.has_value());
    EXPECT_EQ(a.status, 2);
    EXPECT_FALSE(a.message.empty());
  }
}

}  // namespace
}  // namespace vorn::table
