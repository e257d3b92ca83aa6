#include "walk/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys.h"
#include "base/testing/temp_tree.h"

namespace vorn::walk {
namespace {

using testdir::TempTree;
using Paths = std::vector<std::string>;

// The real file system, except that listing one directory fails: a mode-000
// folder stays readable for root, so tests make the failure this way.
class UnlistableFS final : public FileSystem {
 public:
  explicit UnlistableFS(std::string bad) : bad_(std::move(bad)) {}
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    if (path == bad_) return std::unexpected(SysError("open " + path, EACCES));
    return SystemFS().ReadDir(path);
  }
  Result<mode_t> Lstat(const std::string& p) const override { return SystemFS().Lstat(p); }
  Result<mode_t> Stat(const std::string& p) const override { return SystemFS().Stat(p); }

 private:
  std::string bad_;
};

struct Walked {
  Paths paths;
  std::vector<std::string> warnings;
  std::optional<Error> err;
};

Walked walkTree(const std::string& root, const FileSystem& fs = SystemFS()) {
  Walked w;
  auto got = Walk(
      root, [&](std::string_view t) { w.warnings.emplace_back(t); }, fs);
  if (got) {
    w.paths = *got;
  } else {
    w.err = got.error();
  }
  return w;
}

TEST(Walk, OrderAndSelection) {
  TempTree t;
  for (const char* f :
       {"a.wav", "b/c.wav", "d.flac", "B.wav", "A.WAV", "b.Flac", "c.wAv", "c.wav.bak", "d.wave",
        "e.aiff", "f.", "noext", "b/z/deep.flac", "b0.wav"}) {
    t.file(f);
  }
  const Walked w = walkTree(t.root());
  ASSERT_FALSE(w.err);
  const std::string r = t.root() + "/";
  // Byte order: capitals first, each directory's contents before its next sibling.
  EXPECT_EQ(w.paths,
            (Paths{r + "A.WAV", r + "B.wav", r + "a.wav", r + "b/c.wav", r + "b/z/deep.flac",
                   r + "b.Flac", r + "b0.wav", r + "c.wAv", r + "d.flac"}));
  EXPECT_TRUE(w.warnings.empty());
}

TEST(Walk, HiddenLinksAndIrregularFiles) {
  TempTree t;
  t.file("real/y.bin");
  t.file("real/x.wav");
  t.file(".hidden.wav");
  t.file(".cache/x.wav");
  t.file("sub/in.wav");
  t.link(t.path("real/y.bin"), "x.wav");    // link to a regular file: listed by its own name
  t.link(t.path("real/x.wav"), "y.bin");    // the link's name decides: not listed
  t.link(t.path("missing.wav"), "z.wav");   // dangling: ignored
  t.link(t.path("sub"), "linked_dir.wav");  // link to a directory: never entered
  t.link(t.path("sub"), "linked_dir");
  ASSERT_EQ(mkfifo(t.path("pipe.wav").c_str(), 0600), 0);
  const Walked w = walkTree(t.root());
  ASSERT_FALSE(w.err);
  const std::string r = t.root() + "/";
  EXPECT_EQ(w.paths, (Paths{r + "real/x.wav", r + "sub/in.wav", r + "x.wav"}));
  EXPECT_TRUE(w.warnings.empty());
}

TEST(Walk, RootForms) {
  TempTree t;
  t.file(".rec/a.wav");
  t.file(".rec/sub/b.flac");
  // A root whose own name begins with "." is walked; the root is reported as given.
  const Walked hidden = walkTree(t.path(".rec"));
  EXPECT_EQ(hidden.paths, (Paths{t.path(".rec/a.wav"), t.path(".rec/sub/b.flac")}));
  const Walked slashes = walkTree(t.path(".rec") + "//");
  EXPECT_EQ(slashes.paths, hidden.paths);

  // Relative roots: "." lists a.wav, "./rec//" lists rec/a.wav.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(t.path(".rec").c_str()), 0);
  const Walked dot = walkTree(".");
  const Walked rel = walkTree("./sub//");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(dot.paths, (Paths{"a.wav", "sub/b.flac"}));
  EXPECT_EQ(rel.paths, (Paths{"sub/b.flac"}));

  // A root that is a link to a directory is walked like the directory, under
  // the link's own path; links below it are still not entered.
  t.link(t.path(".rec"), "rootlink");
  t.link(t.path(".rec/sub"), ".rec/sublink");
  EXPECT_EQ(walkTree(t.path("rootlink")).paths,
            (Paths{t.path("rootlink/a.wav"), t.path("rootlink/sub/b.flac")}));

  TempTree empty;
  const Walked none = walkTree(empty.root());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.paths.empty());
}

TEST(Walk, UnlistableFolders) {
  TempTree t;
  t.file("a/1.wav");
  t.file("b/2.wav");
  t.file("b/deeper/3.wav");
  t.file("c/4.wav");
  const UnlistableFS fs(t.path("b"));
  const Walked w = walkTree(t.root(), fs);
  ASSERT_FALSE(w.err);
  EXPECT_EQ(w.paths, (Paths{t.path("a/1.wav"), t.path("c/4.wav")}));
  ASSERT_EQ(w.warnings.size(), 1u);
  EXPECT_EQ(w.warnings[0], t.path("b") + ": open " + t.path("b") + ": permission denied");

  // The root itself failing is the walk's error, not a warning.
  const UnlistableFS rootFails(t.root());
  const Walked r = walkTree(t.root(), rootFails);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->Message(), "open " + t.root() + ": permission denied");
  EXPECT_TRUE(r.warnings.empty());
}

TEST(Walk, RealUnreadableFolderWhenNotRoot) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root can list a mode-000 folder; covered by UnlistableFolders";
  TempTree t;
  t.file("locked/x.wav");
  ASSERT_EQ(chmod(t.path("locked").c_str(), 0), 0);
  const Walked w = walkTree(t.root());
  chmod(t.path("locked").c_str(), 0700);
  EXPECT_TRUE(w.paths.empty());
  EXPECT_EQ(w.warnings.size(), 1u);
}

}  // namespace
}  // namespace vorn::walk
