#include "datafile/atomic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/sys.h"
#include "base/testing/temp_tree.h"

namespace vorn::datafile {
namespace {

enum class Step { None, Create, Write, Sync, Close, Chmod, Rename, SyncDir };

// The real file system, except that one step fails with EIO. A failing
// write first writes half of the bytes, as a full disk would.
class FaultyFS : public FileSystem {
 public:
  explicit FaultyFS(Step fail) : fail_(fail) {}

  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    created.push_back(path);
    if (fail_ == Step::Create) return std::unexpected(SysError("open " + path, EIO));
    return real().CreateExclusive(path, mode);
  }
  std::optional<Error> WriteAll(int fd, std::string_view bytes, const std::string& path) override {
    if (fail_ == Step::Write) {
      real().WriteAll(fd, bytes.substr(0, bytes.size() / 2), path);
      return SysError("write " + path, EIO);
    }
    return real().WriteAll(fd, bytes, path);
  }
  std::optional<Error> Sync(int fd, const std::string& path) override {
    if (fail_ == Step::Sync) return SysError("sync " + path, EIO);
    return real().Sync(fd, path);
  }
  std::optional<Error> Close(int fd, const std::string& path) override {
    ++closes;
    if (fail_ == Step::Close) {
      real().Close(fd, path);  // the descriptor is gone either way
      return SysError("close " + path, EIO);
    }
    return real().Close(fd, path);
  }
  std::optional<Error> Chmod(const std::string& path, mode_t mode) override {
    if (fail_ == Step::Chmod) return SysError("chmod " + path, EIO);
    return real().Chmod(path, mode);
  }
  std::optional<Error> Rename(const std::string& from, const std::string& to) override {
    if (fail_ == Step::Rename) return SysError("rename " + from + " " + to, EIO);
    return real().Rename(from, to);
  }
  std::optional<Error> Remove(const std::string& path) override {
    removed.push_back(path);
    return real().Remove(path);
  }
  std::optional<Error> SyncDir(const std::string& dir) override {
    // What the target's path holds when its folder is flushed.
    syncedDirs.push_back({dir, testdir::TempTree::contents(target)});
    if (fail_ == Step::SyncDir) return SysError("sync " + dir, EIO);
    return real().SyncDir(dir);
  }

  int64_t NameMax(const std::string& dir) override { return real().NameMax(dir); }

  std::string target;  // the file SyncDir looks at
  std::vector<std::pair<std::string, std::string>> syncedDirs;
  std::vector<std::string> created, removed;
  int closes = 0;

 private:
  static FileSystem& real() { return PosixFileSystem(); }
  Step fail_;
};

// True when name is prefix followed by one or more decimal digits.
bool prefixAndDigits(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  name.remove_prefix(prefix.size());
  return name.find_first_not_of("0123456789") == name.npos;
}

class AtomicTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return tree_.path(name); }
  static std::string contents(const std::string& p) { return testdir::TempTree::contents(p); }
  std::vector<std::string> entries() const { return tree_.entries(); }

  testdir::TempTree tree_;
};

TEST_F(AtomicTest, AFailureAtAnyStepLeavesTheTargetAsItWasAndNoTemporaryFile) {
  const std::string target = path("rec.wav.data");
  const std::string old = "[{\"Operator\":\"someone\"}]";
  const std::string fresh(100000, 'x');
  const std::pair<Step, std::string> steps[] = {
      {Step::Create, "open "}, {Step::Write, "write "}, {Step::Sync, "sync "},
      {Step::Close, "close "}, {Step::Chmod, "chmod "}, {Step::Rename, "rename "},
  };
  for (bool targetExists : {true, false}) {
    for (const auto& [step, verb] : steps) {
      SCOPED_TRACE(verb + (targetExists ? "over a file" : "with no file"));
      std::filesystem::remove(target);
      if (targetExists) std::ofstream(target) << old;
      FaultyFS fs(step);
      auto err = writeFileAtomic(fs, target, fresh);
      ASSERT_TRUE(err.has_value());
      // The file system's error, unchanged: its text and its number.
      ASSERT_EQ(fs.created.size(), 1u);
      EXPECT_EQ(err->Message(), verb + fs.created[0] + (step == Step::Rename ? " " + target : "") +
                                    ": input/output error");
      EXPECT_EQ(err->SysCode(), EIO);
      // The descriptor is closed exactly once whenever it was opened.
      EXPECT_EQ(fs.closes, step == Step::Create ? 0 : 1);
      EXPECT_EQ(fs.removed, step == Step::Create ? std::vector<std::string>{} : fs.created);
      if (targetExists) {
        EXPECT_EQ(contents(target), old);
        EXPECT_EQ(entries(), std::vector<std::string>{"rec.wav.data"});
      } else {
        EXPECT_TRUE(entries().empty());
      }
    }
  }
}

TEST_F(AtomicTest, TemporaryNameSitsBesideTheTarget) {
  FaultyFS fs(Step::None);
  ASSERT_FALSE(writeFileAtomic(fs, path("rec.wav.data"), "new").has_value());
  ASSERT_EQ(fs.created.size(), 1u);
  EXPECT_TRUE(prefixAndDigits(fs.created[0], path(".rec.wav.data.tmp"))) << fs.created[0];
  EXPECT_TRUE(fs.removed.empty());
  EXPECT_EQ(contents(path("rec.wav.data")), "new");

  // A bare name lives in the current directory; creation fails here, so
  // nothing is touched there.
  FaultyFS bare(Step::Create);
  ASSERT_TRUE(writeFileAtomic(bare, "rec.wav.data", "new").has_value());
  ASSERT_EQ(bare.created.size(), 1u);
  EXPECT_TRUE(prefixAndDigits(bare.created[0], ".rec.wav.data.tmp")) << bare.created[0];
}

TEST_F(AtomicTest, TheFolderIsFlushedAfterTheRenameAndItsFailureIsReported) {
  const std::string target = path("rec.wav.data");
  for (const Step step : {Step::None, Step::SyncDir}) {
    std::ofstream(target) << "old";
    FaultyFS fs(step);
    fs.target = target;
    auto err = writeFileAtomic(fs, target, "new");
    // Flushed once, the folder of the target, after the new file took its name.
    ASSERT_EQ(fs.syncedDirs.size(), 1u);
    EXPECT_EQ(fs.syncedDirs[0].first, tree_.root() + "/");
    EXPECT_EQ(fs.syncedDirs[0].second, "new");
    if (step == Step::SyncDir) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message(), "sync " + tree_.root() + "/: input/output error");
    } else {
      EXPECT_FALSE(err.has_value());
    }
    // Either way the new file stays and no temporary file is left.
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"rec.wav.data"});
    EXPECT_TRUE(fs.removed.empty());
  }

  // A bare name's folder is the current one.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tree_.root().c_str()), 0);
  FaultyFS bare(Step::None);
  bare.target = "bare.data";
  auto err = writeFileAtomic(bare, "bare.data", "x");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(bare.syncedDirs.size(), 1u);
  EXPECT_EQ(bare.syncedDirs[0].first, ".");
}

// Creation that finds the first few names taken.
class ClashingFS : public FaultyFS {
 public:
  explicit ClashingFS(int clashes) : FaultyFS(Step::None), clashes_(clashes) {}
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    if (clashes_-- > 0) {
      created.push_back(path);
      return std::unexpected(SysError("open " + path, EEXIST));
    }
    return FaultyFS::CreateExclusive(path, mode);
  }

 private:
  int clashes_;
};

TEST_F(AtomicTest, AClashDrawsAnotherNameAndCreationGivesUpEventually) {
  const std::string target = path("a.data");
  ClashingFS some(3);
  ASSERT_FALSE(writeFileAtomic(some, target, "new").has_value());
  EXPECT_EQ(some.created.size(), 4u);
  EXPECT_EQ(contents(target), "new");
  EXPECT_TRUE(some.removed.empty());  // a name that clashed is someone else's file

  ClashingFS always(kTempAttempts);
  auto err = writeFileAtomic(always, target, "newer");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->SysCode(), EEXIST);
  EXPECT_EQ(always.created.size(), static_cast<size_t>(kTempAttempts));
  EXPECT_TRUE(always.removed.empty());
  EXPECT_EQ(contents(target), "new");
}

}  // namespace
}  // namespace vorn::datafile
