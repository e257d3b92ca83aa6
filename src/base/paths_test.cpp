#include "base/paths.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {CleanPath(""), "."},
      {CleanPath("./rec//"), "rec"},
      {CleanPath("a/./b/../c"), "a/c"},
      {CleanPath("../a/.."), ".."},
      {CleanPath("/../x"), "/x"},
      {CleanPath("//"), "/"},
      {JoinPath(".", "a.wav"), "a.wav"},
      {JoinPath("rec/", "a.wav"), "rec/a.wav"},
      {JoinPath("./rec//", "a.wav"), "rec/a.wav"},
      {JoinPath("/", "a.wav"), "/a.wav"},
      {JoinPath("sub", "b.flac"), "sub/b.flac"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vorn
