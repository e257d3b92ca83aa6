/*
 * Checks the conversion of interleaved PCM bytes to mono floats, bit for bit. A table of
 * hand-worked cases fixes the extremes, the rounding and the dropping of partial frames; random
 * bytes in the supported layouts are then compared with referenceSample, a slow reader written
 * separately. Further tests cover int16Mono, f32le and a conversion shared between threads, which
 * must give the same samples as one done alone.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "audio/internal.h"
#include "base/workshare.h"

namespace vorn::audio {
namespace {

using Bytes = std::vector<uint8_t>;

// Comparing bit patterns tells -0.0f from 0.0f and shows a difference in the last place, which a
// float comparison with a tolerance would hide.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

struct ConversionCase {
  const char* name;
  Bytes bytes;
  SampleKind kind;
  int width;
  int channels;
  std::vector<float> want;
};

TEST(PcmToMono, ConvertsEachEncodingExactly) {
  // Shifts give little-endian bytes whatever the host's byte order: 2.5f is 0x40200000 and becomes
  // 00 00 20 40.
  const auto f32 = [](float f) {
    const uint32_t u = bits(f);
    return Bytes{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
  };
  Bytes floats;
  for (float f : {2.5f, -3.0f, -0.0f, 1e-30f}) {
    const Bytes b = f32(f);
    floats.insert(floats.end(), b.begin(), b.end());
  }
  // In the int32 row 0x7FFFFFFF has no exact float and rounds up to 2^31, so it scales to 1.0f
  // exactly. In the last row a frame would take 2 × 65535 = 131070 bytes, so a body of 10 holds no
  // whole frame and the result is empty.
  const std::vector<ConversionCase> cases = {
      {"int16 extremes",
       {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00},
       SampleKind::Integer,
       2,
       1,
       {-1.0f, 0.999969482421875f, 0.0f}},
      {"int24 extremes",
       {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       SampleKind::Integer,
       3,
       1,
       {-1.0f, -0x1p-23f, 1.0f - 0x1p-23f}},
      {"int32 rounds to float before scaling",
       {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00},
       SampleKind::Integer,
       4,
       1,
       {1.0f, -1.0f, 0x1p-31f}},
      {"float passes through", floats, SampleKind::Float, 4, 1, {2.5f, -3.0f, -0.0f, 1e-30f}},
      {"stereo mean", {0x00, 0x40, 0x00, 0xC0}, SampleKind::Integer, 2, 2, {0.0f}},
      // The sum times the float nearest 1/3, which differs here from a division by 3.
      {"three channels use the rounded reciprocal",
       {0x0E, 0x80, 0x01, 0x00, 0x01, 0x00},
       SampleKind::Integer,
       2,
       3,
       {-0x1.552aacp-2f}},
      {"partial stereo frame dropped",
       {0x00, 0x40, 0x00, 0x40, 1, 2, 3},
       SampleKind::Integer,
       2,
       2,
       {0.5f}},
      {"partial 24-bit sample dropped",
       {0x00, 0x00, 0x40, 0x01, 0x02},
       SampleKind::Integer,
       3,
       1,
       {0.5f}},
      {"absurd channel count, tiny body", Bytes(10, 0x7F), SampleKind::Integer, 2, 65535, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mono = pcmToMono(c.bytes, c.kind, c.width, c.channels);
    const std::vector<float> got(mono.begin(), mono.end());
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(c.want[i])) << "at " << i;
  }
}

// The sample readers written out one byte at a time, independent of the
// specialised loops in the package.
float referenceSample(const uint8_t* p, SampleKind kind, int width) {
  if (kind == SampleKind::Float) {
    const uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
    return std::bit_cast<float>(u);
  }
  int64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v * 256 + p[i];
  // Values from the sign bit up stand for negatives in two's complement. At width 2, the bytes 00
  // 80 give 32768, then 32768 - 65536 = -32768, which scales to -1. The 64-bit type leaves room
  // for the 2^32 needed at width 4.
  if (v >= (int64_t{1} << (8 * width - 1))) v -= int64_t{1} << (8 * width);
  return static_cast<float>(static_cast<int32_t>(v)) * std::ldexp(1.0f, -(8 * width - 1));
}

TEST(PcmToMono, EveryLayoutMatchesThePlainMean) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  struct Layout {
    SampleKind kind;
    int width;
  };
  for (const Layout layout : {Layout{SampleKind::Integer, 2}, Layout{SampleKind::Integer, 3},
                              Layout{SampleKind::Integer, 4}, Layout{SampleKind::Float, 4}}) {
    for (int channels = 1; channels <= 8; ++channels) {
      SCOPED_TRACE(testing::Message() << "width " << layout.width << " channels " << channels
                                      << (layout.kind == SampleKind::Float ? " float" : " int"));
      const size_t frames = 1001;
      // The stray byte is smaller than the smallest frame, 2 bytes, so the count must stay at
      // 1001.
      Bytes bytes(frames * channels * layout.width + 1);  // one stray byte at the end
      for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
      // The last byte of a float holds the top exponent bit, which the mask 0xBF clears.
      // Magnitudes then stay below 2, and a sum of eight channels cannot overflow.
      if (layout.kind == SampleKind::Float) {
        // Keep the random floats finite so that equal bits mean equal values.
        for (size_t i = 3; i < bytes.size(); i += 4) bytes[i] &= 0xBF;
      }
      const auto mono = pcmToMono(bytes, layout.kind, layout.width, channels);
      const std::vector<float> got(mono.begin(), mono.end());
      ASSERT_EQ(got.size(), frames);
      const float r = 1.0f / static_cast<float>(channels);
      for (size_t i = 0; i < frames; ++i) {
        const uint8_t* frame = bytes.data() + i * channels * layout.width;
        float want;
        // One channel skips the sum, since 0.0f + -0.0f is +0.0f and would lose the sign of a
        // negative zero.
        if (channels == 1) {
          want = referenceSample(frame, layout.kind, layout.width);
        } else {
          // Float addition depends on order, so the channels are added from the first to the last;
          // another order could change the final bits.
          float sum = 0.0f;
          for (int k = 0; k < channels; ++k) {
            sum += referenceSample(frame + k * layout.width, layout.kind, layout.width);
          }
          want = sum * r;
        }
        ASSERT_EQ(bits(got[i]), bits(want)) << "frame " << i;
      }
    }
  }
}

TEST(PcmToMono, Int16MonoFillsTheGivenOutput) {
  const Bytes bytes = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80};
  // The filler 99 lies outside the expected results, so an entry left unwritten shows up.
  std::vector<float> out(3, 99.0f);
  int16Mono(bytes, out);
  EXPECT_EQ(out, (std::vector<float>{0x1p-15f, -0x1p-15f, -1.0f}));
}

TEST(PcmToMono, BlocksSharedWithHelpersGiveTheSameSamples) {
  // Three channels of 24-bit samples, long enough for several blocks.
  std::mt19937 gen(3);
  Bytes bytes(3 * 3 * 700'001);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  // Converted before any share is in use, as the result to compare with.
  const auto alone = pcmToMono(bytes, SampleKind::Integer, 3, 3);
  WorkShare share;
  std::vector<std::thread> helpers;
  for (int i = 0; i < 3; ++i) helpers.emplace_back([&] { share.Help(); });
  Buffer<float> shared;
  {
    // Scoped so that use is gone before the share is stopped; shared is declared outside to
    // outlive it.
    UseWorkShare use(&share);
    shared = pcmToMono(bytes, SampleKind::Integer, 3, 3);
  }
  // Stop comes before the joins, because join waits for as long as a helper is still inside Help.
  share.Stop();
  for (auto& h : helpers) h.join();
  // This must hold before the memcmp, which reads alone.size() floats from shared.
  ASSERT_EQ(shared.size(), 700'001u);
  EXPECT_EQ(std::memcmp(shared.data(), alone.data(), alone.size() * sizeof(float)), 0);
}

TEST(F32le, ReadsLittleEndian) {
  // Read from the last byte down this is 0x3F800000, the bit pattern of 1.0f.
  const uint8_t b[4] = {0x00, 0x00, 0x80, 0x3F};
  EXPECT_EQ(f32le(b), 1.0f);
}

}  // namespace
}  // namespace vorn::audio
