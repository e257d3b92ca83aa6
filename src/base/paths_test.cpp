/*
 * Tests the path functions, first the purely textual ones with tables, then those that touch the
 * disk inside a temporary tree. Expected paths on disk are built from the tree's own root, since
 * its place differs from run to run.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/temp_tree.h"

namespace vorn {
namespace {

// "../a/.." shows both uses of "..": the first is kept, the second cancels a. "/../x" shows that
// nothing climbs above the root.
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

// The entries are in cleaned form while the roots are as a user may type them, so "./rec//" must
// still match "rec/a.wav". The last row shares only leading letters with its root and comes back
// whole.
TEST(RelativeTo, RootsAsTheWalkJoinsThem) {
  struct {
    const char* root;
    const char* entry;
    const char* rel;
  } cases[] = {
      {".", "a.wav", "a.wav"},
      {"./", "sub/b.flac", "sub/b.flac"},
      {"rec", "rec/a.wav", "a.wav"},
      {"rec/", "rec/sub/a.wav", "sub/a.wav"},
      {"./rec//", "rec/a.wav", "a.wav"},
      {"/", "/a.wav", "a.wav"},
      {"/data/rec", "/data/rec/n1/a.wav", "n1/a.wav"},
      {"../rec", "../rec/a.wav", "a.wav"},
      {"rec", "record/a.wav", "record/a.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeTo(c.root, c.entry), c.rel) << c.root;
}

TEST(Paths, ResolvedThroughLinks) {
  testdir::TempTree t;
  t.dir("real/sub");
  t.link(t.path("real"), "link");
  // The temporary folder itself may lie behind a link.
  const std::string root = RealPath(t.root());
  // With an empty root the expectations below would name paths directly under "/".
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(RealPath(t.path("link/sub")), root + "/real/sub");
  EXPECT_EQ(RealPath(t.path("link/missing")), "");
  EXPECT_EQ(ResolvedPath(t.path("link/sub")), root + "/real/sub");
  // The part that does not exist is kept as written, and cleaned.
  EXPECT_EQ(ResolvedPath(t.path("link/new//a/../b")), root + "/real/new/b");
  EXPECT_EQ(ResolvedPath("/"), "/");

  // A relative path is taken from the current folder.
  char cwd[4096];
  // The current folder belongs to the whole process, so it is saved here and restored before the
  // result is checked; a failed expectation then cannot leave later tests in the wrong folder.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(t.path("link").c_str()), 0);
  const std::string relative = ResolvedPath("./new/x");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(relative, root + "/real/new/x");
}

TEST(MakeDirs, CreatesParentsAndReportsWhatIsInTheWay) {
  testdir::TempTree t;
  EXPECT_FALSE(MakeDirs(t.path("a/b/c")));
  EXPECT_EQ(t.entries(), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(MakeDirs(t.path("a/b/c")));  // already there
  EXPECT_FALSE(MakeDirs(t.path("a//b/./d/")));

  t.file("file");
  // mkdir reports that the name exists, which is accepted, and the final stat finds a file. For
  // file/below mkdir itself fails, so the message differs.
  auto e = MakeDirs(t.path("file"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), t.path("file") + " is not a folder");
  e = MakeDirs(t.path("file/below"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "mkdir " + t.path("file/below") + ": not a directory");
  EXPECT_EQ(NotAFolder("rec/").Message(), "rec/ is not a folder");
}

}  // namespace
}  // namespace vorn
