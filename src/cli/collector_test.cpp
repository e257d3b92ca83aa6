#include "cli/collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::cli {
namespace {

const dotdata::Label kFemale{"Kiwi", "Female", 70}, kMale{"Kiwi", "Male", 70};
const dotdata::Label kUnknown{"Don't Know", "", 0};

TEST(Tally, LabelKey) {
  EXPECT_EQ(labelKey({"Kiwi", "Male", 70}), "Kiwi/Male");
  EXPECT_EQ(labelKey({"Don't Know", "", 0}), "Don't Know");
}

TEST(Tally, EmptySummary) {
  const Tally t;
  EXPECT_EQ(t.Files(), 0);
  EXPECT_EQ(t.Summary(false, "kiwi-vorn-v4", 1'000'000, 3),
            "model: kiwi-vorn-v4\n"
            "files: 0 done, 0 already done, 0 failed, 0 truncated; .data written: 0\n"
            "audio: 0.0 hours\n"
            "calls: 0\n"
            "elapsed: 1ms  (0x realtime, 3 workers)\n");
}

TEST(Tally, CountsFilesAudioAndCallsByKey) {
  Tally t;
  t.Done(1800, {kFemale, kMale, kMale}, true);
  t.Done(1800, {kUnknown, {"Kiwi", "", 40}}, true);
  t.Done(600, {}, false);  // no calls, nothing written
  t.Failed();
  t.Truncated();  // salvaged, then its write failed: both
  t.Failed();
  t.Truncated();  // salvaged and done
  t.Done(60, {{"kiwi", "Male", 10}}, true);
  t.AlreadyDone();  // finished by an earlier run: counted apart, no audio
  t.Truncated();    // salvaged, and already done
  t.AlreadyDone();
  EXPECT_EQ(t.Files(), 8);
  EXPECT_EQ(t.AudioSeconds(), 4260);  // failed files' audio is not counted
  // Keys in byte order: upper case before lower, a species before its call types.
  EXPECT_EQ(t.Summary(false, "kiwi-vorn-v4", 16'000'000'000, 3),
            "model: kiwi-vorn-v4\n"
            "files: 4 done, 2 already done, 2 failed, 3 truncated; .data written: 3\n"
            "audio: 1.2 hours\n"
            "calls: 6  Don't Know 1  Kiwi 1  Kiwi/Female 1  Kiwi/Male 2  kiwi/Male 1\n"
            "elapsed: 16s  (266x realtime, 3 workers)\n");
}

TEST(Tally, DummySummaryAndTheRealtimeFactor) {
  Tally t;
  t.Done(3000, {kMale}, false);
  // 1.5 s: the factor uses whole seconds plus the nanoseconds left over.
  EXPECT_EQ(t.Summary(true, "f", 1'500'000'000, 1),
            "dummy model: no .data written\n"
            "model: f\n"
            "files: 1 done, 0 already done, 0 failed, 0 truncated; .data written: 0\n"
            "audio: 0.8 hours\n"
            "calls: 1  Kiwi/Male 1\n"
            "elapsed: 1.5s  (2000x realtime, 1 workers)\n");
}

TEST(ProgressLine, AtMostEveryHalfSecondFromTheLastShown) {
  struct Step {
    int64_t nowMillis;
    const char* want;  // nullptr: not shown
  };
  // The run started at 100 ms; each step finishes one file of 10 s.
  const std::vector<Step> steps = {
      {300, "\r1/7 files  50x realtime"},
      {500, nullptr},
      {799, nullptr},
      {800, "\r4/7 files  57x realtime"},
      {1299, nullptr},
      {1400, "\r6/7 files  46x realtime"},
      {1400, nullptr},
  };
  constexpr int64_t kMs = 1'000'000;
  Tally t;
  ProgressLine p(100 * kMs, 7);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.nowMillis);
    t.Done(10, {}, false);
    const std::optional<std::string> line = p.After(t, s.nowMillis * kMs);
    if (s.want == nullptr) {
      EXPECT_FALSE(line) << *line;
    } else {
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, s.want);
    }
  }
}

TEST(ProgressLine, CountsFailedFilesButNotTheirAudio) {
  Tally t;
  t.Failed();
  t.Done(20, {}, false);
  ProgressLine p(0, 3);
  EXPECT_EQ(p.After(t, 2'000'000'000), "\r2/3 files  10x realtime");
}

}  // namespace
}  // namespace vorn::cli
