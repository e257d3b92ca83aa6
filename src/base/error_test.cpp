/*
 * Checks that wrapping through Errorf builds the text and keeps the chain that Is, Cause and
 * SysCode walk, and that Abort ends the process with its message.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"
#include "base/sys.h"

namespace vorn {
namespace {

const Error kSentinel("truncated WAV");

TEST(Error, WrapKeepsIdentityAndText) {
  const Error inner = Errorf("%w: data chunk claims %d bytes, %d present", kSentinel, 100, 10);
  const Error outer = Errorf("%s: %w", "a.wav", inner);
  EXPECT_EQ(outer.Message(), "a.wav: truncated WAV: data chunk claims 100 bytes, 10 present");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  // Links run from the wrapper to its cause only, so Is has a direction.
  EXPECT_FALSE(kSentinel.Is(outer));
  // The same text is not the same error.
  EXPECT_FALSE(outer.Is(Error("truncated WAV")));
  // %v prints the text but does not wrap.
  EXPECT_FALSE(Errorf("%s: %v", "a.wav", kSentinel).Is(kSentinel));
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_EQ(outer.Cause()->Message(), inner.Message());
  EXPECT_FALSE(kSentinel.Cause().has_value());
}

TEST(Error, SysErrorCarriesCode) {
  const Error e = SysError("open a.wav", ENOENT);
  EXPECT_EQ(e.Message(), "open a.wav: no such file or directory");
  EXPECT_EQ(e.SysCode(), ENOENT);
  // The wrapping node has code 0, so SysCode goes on to the cause.
  EXPECT_EQ(Errorf("x: %w", e).SysCode(), ENOENT);
  EXPECT_EQ(kSentinel.SysCode(), 0);
}

TEST(Sys, NumCPUAtLeastOne) { EXPECT_GE(NumCPU(), 1); }

TEST(SysDeathTest, AbortPrintsMessage) {
  // The statement runs in a child process, whose error output must match the pattern.
  EXPECT_DEATH(Abort("model: matrix has 3 bins, model wants 112"),
               "model: matrix has 3 bins, model wants 112");
}

}  // namespace
}  // namespace vorn
