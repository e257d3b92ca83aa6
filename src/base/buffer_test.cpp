#include "base/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace vorn {
namespace {

constexpr size_t largeFloats = LargeBufferBytes / sizeof(float);

TEST(Buffer, LargeBuffersSitOnHugePageBoundaries) {
  Buffer<float> b(largeFloats + 3);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % (size_t{2} << 20), 0u);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i);
  EXPECT_EQ(b.back(), static_cast<float>(largeFloats + 2));
}

// A vector that grows past the threshold, or shrinks below it, moves
// between the two allocators: each block must go back to the one it came
// from, and the values must travel.
TEST(Buffer, GrowingAndShrinkingAcrossTheThresholdKeepsValues) {
  Buffer<float> b;
  for (size_t i = 0; i < largeFloats + 1000; ++i) b.push_back(static_cast<float>(i % 4099));
  b.resize(10);
  b.shrink_to_fit();
  ASSERT_EQ(b.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(b[i], static_cast<float>(i));
  Buffer<float> copy(largeFloats, 1.5f);
  Buffer<float> moved = std::move(copy);
  EXPECT_EQ(moved[largeFloats - 1], 1.5f);
}

TEST(Buffer, ASizeThatCannotBeRoundedIsBadAlloc) {
  EXPECT_THROW(AllocateLarge(SIZE_MAX - 5), std::bad_alloc);
}

}  // namespace
}  // namespace vorn
