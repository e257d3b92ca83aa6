/*
 * Pins the text that the message builders return. Expected lines are written out as literals
 * instead of being built from the constants, so a changed constant fails here.
 */
#include "walk/messages.h"

#include <gtest/gtest.h>

namespace vorn::walk {
namespace {

// The exact bytes of each line, and the prefix vorn-table reads it back by.
TEST(Messages, LinesAndThePrefixesTheyAreReadBy) {
  // The reason holds ": " itself, so the FAILED line contains that separator twice.
  const Error why("read a b.wav: input/output error");
  struct {
    std::string line, want;
    std::string_view prefix;
  } cases[] = {
      {FailedLine("rec/a b.wav", why), "FAILED rec/a b.wav: read a b.wav: input/output error",
       kFailedPrefix},
      {AlreadyDoneLine("rec/n1/x.flac"), "already done rec/n1/x.flac", kAlreadyDonePrefix},
      {WarningLine("rec/locked: open rec/locked: permission denied"),
       "warning: rec/locked: open rec/locked: permission denied", kWarningPrefix},
      {ListedLine(0, "./rec//"), "listed 0 files under ./rec//", kListedPrefix},
      {ListedLine(12345, "/data"), "listed 12345 files under /data", kListedPrefix},
      {UnlistedFolder("rec/locked", Error("open rec/locked: permission denied")),
       "rec/locked: open rec/locked: permission denied", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, c.want);
    EXPECT_TRUE(c.line.starts_with(c.prefix)) << c.line;
  }
  // In "listed 3 files under rec" the middle text starts at 8 and is 13 long, so substr(21) leaves
  // the folder.
  const std::string listed = ListedLine(3, "rec");
  EXPECT_EQ(listed.substr(listed.find(kListedUnder) + kListedUnder.size()), "rec");
}

}  // namespace
}  // namespace vorn::walk
