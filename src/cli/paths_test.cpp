/*
 * Checks cleanPath and joinPath against a table of expected strings.
 */
#include "cli/paths.h"

#include <gtest/gtest.h>

namespace vorn::cli {
namespace {

TEST(Paths, CleanAndJoin) {
  // A ".." removes the name before it, so a/./b/../c gives a/c; with no name to remove it stays,
  // except at the root, where it is dropped.
  struct Case {
    std::string got, want;
  } cases[] = {
      {cleanPath(""), "."},
      {cleanPath("./rec//"), "rec"},
      {cleanPath("a/./b/../c"), "a/c"},
      {cleanPath("../a/.."), ".."},
      {cleanPath("/../x"), "/x"},
      {cleanPath("//"), "/"},
      {joinPath(".", "a.wav"), "a.wav"},
      {joinPath("rec/", "a.wav"), "rec/a.wav"},
      {joinPath("./rec//", "a.wav"), "rec/a.wav"},
      {joinPath("/", "a.wav"), "/a.wav"},
      {joinPath("sub", "b.flac"), "sub/b.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vorn::cli
