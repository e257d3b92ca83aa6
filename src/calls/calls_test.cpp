#include "calls/calls.h"

#include <gtest/gtest.h>

namespace vorn::calls {

bool operator==(const Call& a, const Call& b) {
  return a.Start == b.Start && a.End == b.End && a.Segments == b.Segments;
}

std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << c.Start << ", " << c.End << ", " << c.Segments << "}";
}

namespace {

TEST(Cluster, Cases) {
  const struct {
    std::vector<double> times;
    int64_t gap, min;
    std::vector<Call> want;
  } cases[] = {
      {{}, 3, 1, {}},
      {{5}, 3, 1, {}},
      {{5}, 3, 0, {{5, 10, 1}}},
      {{5}, 3, -1, {{5, 10, 1}}},
      {{0, 2.5, 5}, 3, 1, {{0, 10, 3}}},
      {{5, 7.5, 10}, 3, 1, {{5, 15, 3}}},
      // A gap of exactly 15 s joins; 17.5 s splits.
      {{0, 2.5, 17.5, 20}, 3, 1, {{0, 25, 4}}},
      {{0, 2.5, 20, 22.5}, 3, 1, {{0, 7.5, 2}, {20, 27.5, 2}}},
      {{5, 20}, 3, 1, {{5, 25, 2}}},
      // Out of order, with a duplicate that counts twice.
      {{22.5, 0, 20, 2.5, 2.5}, 3, 1, {{0, 7.5, 3}, {20, 27.5, 2}}},
      // A gap multiplier of 0 joins only equal times; a negative one nothing.
      {{1, 1, 2}, 0, 1, {{1, 6, 2}}},
      {{1, 1, 2}, -1, 0, {{1, 6, 1}, {1, 6, 1}, {2, 7, 1}}},
      // More detections than the minimum are needed.
      {{0, 2.5, 5}, 3, 3, {}},
      {{0, 2.5, 5}, 3, 2, {{0, 10, 3}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(Cluster(c.times, c.gap, c.min, 5.0), c.want) << "case " << i;
  }
}

TEST(Cluster, LeavesTheCallersTimesAlone) {
  const std::vector<double> times = {10, 0, 2.5};
  Cluster(times, 3, 1, 5.0);
  EXPECT_EQ(times, (std::vector<double>{10, 0, 2.5}));
}

}  // namespace
}  // namespace vorn::calls
