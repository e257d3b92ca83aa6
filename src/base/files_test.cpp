#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/testing/interrupts.h"
#include "base/testing/temp_tree.h"

namespace vorn {
namespace {

using testdir::TempTree;

// Bytes 0, 1, 2 … 250, 0, 1 …: a pattern in which a lost or repeated
// piece shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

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

TEST(ReadFull, AtAnOffsetOrFromTheFilePosition) {
  TempTree t;
  const std::string content = pattern(10'000);
  t.file("a.wav", content);
  const int fd = ::open(t.path("a.wav").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Reads at an offset: whole, cut short by the end, at or past the end,
  // and nothing asked for.
  const struct {
    uint64_t pos;
    size_t want;
    size_t got;
  } cases[] = {{0, 10'000, 10'000}, {123, 5000, 5000}, {9000, 4096, 1000},
               {10'000, 10, 0},     {20'000, 10, 0},   {500, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.pos << ", " << c.want << " bytes");
    std::vector<uint8_t> out(c.want);
    const auto n = ReadFull(fd, out, c.pos);
    ASSERT_TRUE(n) << n.error();
    ASSERT_EQ(*n, c.got);
    EXPECT_EQ(text(std::span(out).first(*n)),
              content.substr(c.pos < content.size() ? c.pos : 0, c.got));
  }
  // Those left the file position alone: reads without an offset go on
  // from the start, each where the last one stopped.
  std::vector<uint8_t> first(6000), second(6000);
  ASSERT_EQ(ReadFull(fd, first), 6000u);
  ASSERT_EQ(ReadFull(fd, second), 4000u);
  EXPECT_EQ(text(first), content.substr(0, 6000));
  EXPECT_EQ(text(std::span(second).first(4000)), content.substr(6000));
  ::close(fd);
}

// A pipe hands over what its writer has put in so far, so each read comes
// back short; and signals land while the reader waits for the next piece,
// so reads are interrupted. The bytes still come out whole and in order,
// and the end of the pipe ends the read.
TEST(ReadFull, WholeThroughShortAndInterruptedReads) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  testsignal::Interrupts interrupts(1000);
  const std::string want = pattern(200'000);
  std::thread writer = testsignal::Interrupts::Helper([&] {
    for (size_t at = 0; at < want.size(); at += 10'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (::write(fds[1], want.data() + at, 10'000) != 10'000) break;
    }
    ::close(fds[1]);
  });
  interrupts.Start();

  std::vector<uint8_t> out(want.size() + 100);
  const auto n = ReadFull(fds[0], out);
  interrupts.Stop();
  // A reader that gave up early must not leave the writer blocked on a
  // full pipe: with the read end closed its writes fail instead.
  ::close(fds[0]);
  writer.join();
  ASSERT_TRUE(n) << n.error();
  ASSERT_EQ(*n, want.size());
  EXPECT_TRUE(text(std::span(out).first(*n)) == want);
}

TEST(ReadFull, ReportsTheErrorNumber) {
  std::vector<uint8_t> out(10);
  const auto closed = ReadFull(-1, out);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), EBADF);
  // A pipe has no offsets to read at.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  const auto atOffset = ReadFull(fds[0], out, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(atOffset);
  EXPECT_EQ(atOffset.error(), ESPIPE);
}

}  // namespace
}  // namespace vorn
