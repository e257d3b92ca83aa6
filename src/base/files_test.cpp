#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_tree.h"

namespace vorn {
namespace {

using testdir::TempTree;

TEST(ReadFile, WholeFileAndErrors) {
  TempTree t;
  std::string big(300'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  t.file("big.wav", big);
  t.file("empty.wav", "");
  auto got = ReadFile(t.path("big.wav"));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), big);
  auto empty = ReadFile(t.path("empty.wav"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  t.dir("d.wav");
  ASSERT_EQ(mkfifo(t.path("p.wav").c_str(), 0600), 0);
  const std::pair<std::string, std::string> errors[] = {
      {"nope.wav", "open " + t.path("nope.wav") + ": no such file or directory"},
      {"d.wav", "read " + t.path("d.wav") + ": is a directory"},
      // A pipe is refused at once instead of waiting for a writer.
      {"p.wav", "read " + t.path("p.wav") + ": not a regular file"},
  };
  for (const auto& [name, want] : errors) {
    auto r = ReadFile(t.path(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), want);
  }
}

}  // namespace
}  // namespace vorn
