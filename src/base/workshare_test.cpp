#include "base/workshare.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>
#include <thread>
#include <vector>

namespace vorn {
namespace {

TEST(WorkShare, AloneRunsEveryItemOnTheCaller) {
  WorkShare share;
  std::vector<int> hits(100, 0);
  const auto self = std::this_thread::get_id();
  bool onCaller = true;
  share.ParallelFor(100, [&](int64_t i) {
    ++hits[i];
    onCaller = onCaller && std::this_thread::get_id() == self;
  });
  EXPECT_EQ(hits, std::vector<int>(100, 1));
  EXPECT_TRUE(onCaller);
  share.ParallelFor(0, [&](int64_t) { FAIL(); });
}

TEST(WorkShare, HelpersTakeItemsOfConcurrentBatches) {
  WorkShare share;
  std::vector<std::thread> helpers;
  for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { share.Help(); });
  std::mutex mu;
  std::set<std::thread::id> ran;
  std::vector<std::thread> tasks;
  std::vector<std::vector<int>> hits(4, std::vector<int>(64, 0));
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      share.ParallelFor(64, [&](int64_t i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ++hits[t][i];
        std::lock_guard l(mu);
        ran.insert(std::this_thread::get_id());
      });
    });
  }
  for (auto& t : tasks) t.join();
  share.Stop();
  for (auto& h : helpers) h.join();
  for (const auto& h : hits) EXPECT_EQ(h, std::vector<int>(64, 1));
  EXPECT_GT(ran.size(), 4u);  // helpers took part
}

TEST(WorkShare, StopReleasesHelpers) {
  WorkShare share;
  std::thread h([&] { share.Help(); });
  share.Stop();
  h.join();
  std::atomic<int> n{0};
  share.ParallelFor(10, [&](int64_t) { ++n; });
  EXPECT_EQ(n.load(), 10);
}

TEST(WorkShare, ThreadsShareOnlyWhatTheyAreGiven) {
  EXPECT_EQ(CurrentWorkShare(), nullptr);
  WorkShare share;
  {
    UseWorkShare use(&share);
    EXPECT_EQ(CurrentWorkShare(), &share);
    std::thread([] { EXPECT_EQ(CurrentWorkShare(), nullptr); }).join();
  }
  EXPECT_EQ(CurrentWorkShare(), nullptr);
  int n = 0;
  ParallelFor(5, [&](int64_t) { ++n; });  // no share: a plain loop
  EXPECT_EQ(n, 5);
}

// An item that throws ends its batch, wherever it ran: the caller gets the
// exception once every item already running has ended, the items not yet
// claimed never start, and the helpers go on with other work.
TEST(WorkShare, AnItemThatThrowsFailsItsBatchOnTheCaller) {
  for (const bool onHelper : {true, false}) {
    SCOPED_TRACE(onHelper ? "thrown on a helper" : "thrown on the caller");
    WorkShare share;
    std::vector<std::thread> helpers;
    for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { share.Help(); });
    const auto caller = std::this_thread::get_id();
    constexpr int64_t kItems = 100000;  // far more than run before the throw is seen
    std::atomic<int> started{0}, running{0};
    std::atomic<bool> thrown{false};
    bool caught = false;
    try {
      share.ParallelFor(kItems, [&](int64_t) {
        ++started;
        ++running;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const bool here = (std::this_thread::get_id() == caller) != onHelper;
        if (here && started > 8 && !thrown.exchange(true)) {
          --running;
          throw std::bad_alloc();
        }
        --running;
      });
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(running.load(), 0);  // nothing of the batch runs past the throw
    EXPECT_LT(started.load(), kItems);
    // The helpers survived and still take work: the caller's first item
    // waits until one of them has run one.
    std::atomic<bool> helped{false};
    share.ParallelFor(64, [&](int64_t) {
      if (std::this_thread::get_id() != caller) {
        helped = true;
        return;
      }
      for (int i = 0; i < 5000 && !helped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_TRUE(helped.load());
    share.Stop();
    for (auto& h : helpers) h.join();
  }
}

}  // namespace
}  // namespace vorn
