#include "cli/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vorn::cli {
namespace {

TEST(RunLog, OnATerminalLinesReplaceTheProgressLine) {
  // In a file or a pipe the same calls give plain lines alone: no progress
  // line and no terminal sequence, each line at the start of a line.
  struct Case {
    bool terminal;
    const char* want;
  };
  const Case cases[] = {
      {true,
       "\r3/9 files  12x realtime"
       "\r\033[KFAILED d/a\\nb.wav: x\n"
       "\r\033[Kwarning: skipping d/\\x1b[31m: loop\n"
       "\r5/9 files  12x realtime"
       "\r\033[K"},
      {false,
       "FAILED d/a\\nb.wav: x\n"
       "warning: skipping d/\\x1b[31m: loop\n"},
  };
  for (const Case& c : cases) {
    StringStream err;
    err.terminal = c.terminal;
    RunLog log(err);
    EXPECT_EQ(log.Terminal(), c.terminal);
    log.Progress("\r3/9 files  12x realtime");
    log.Line("FAILED d/a\nb.wav: x");
    log.Warning("skipping d/\x1b[31m: loop");
    log.Progress("\r5/9 files  12x realtime");
    log.Erase();
    EXPECT_EQ(err.text, c.want) << "terminal " << c.terminal;
  }
}

TEST(FdStream, TellsATerminalFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(FdStream(fds[1]).Terminal());
  ::close(fds[0]);
  ::close(fds[1]);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_TRUE(FdStream(slave).Terminal());
  ::close(slave);
  ::close(master);
}

// Writes byte by byte, yielding between bytes, so that writes from two
// tasks at once interleave unless the caller keeps them apart.
class SlowStream final : public Stream {
 public:
  bool Terminal() const override { return true; }
  void Write(std::string_view bytes) override {
    for (const char c : bytes) {
      buf_[static_cast<size_t>(pos_.fetch_add(1))] = c;
      std::this_thread::yield();
    }
  }
  std::string Text() const { return std::string(buf_.data(), static_cast<size_t>(pos_.load())); }

 private:
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  std::atomic<int64_t> pos_{0};
};

TEST(RunLog, LinesOfDifferentTasksNeverMix) {
  SlowStream err;
  RunLog log(err);
  constexpr int kTasks = 4, kLines = 200;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i)
        log.Line("task " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& task : tasks) task.join();
  const std::string text = err.Text();
  std::vector<int> next(kTasks, 0);  // each task's lines arrive whole and in order
  size_t pos = 0;
  for (int n = 0; n < kTasks * kLines; ++n) {
    ASSERT_EQ(text.compare(pos, 4, "\r\033[K"), 0) << "at " << pos;
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos + 4, end - pos - 4);
    const int t = line[5] - '0';
    ASSERT_TRUE(t >= 0 && t < kTasks) << line;
    EXPECT_EQ(line, "task " + std::to_string(t) + " line " + std::to_string(next[t]++));
    pos = end + 1;
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace vorn::cli
