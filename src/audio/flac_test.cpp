#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/flac_encode_testing.h"
#include "audio/internal.h"

namespace vorn::audio {
namespace {

using Bytes = std::vector<uint8_t>;
using fixture::EncodeFLAC;
using fixture::FLACOptions;

// A deterministic signal near full scale: a different tone per channel
// plus a little pseudo-random noise so the encoder has work to do.
std::vector<int32_t> signal(size_t frames, unsigned channels, unsigned bits) {
  std::vector<int32_t> s(frames * channels);
  const double peak = std::ldexp(1.0, static_cast<int>(bits) - 1) - 1;
  uint32_t noise = 12345;
  for (size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      noise = noise * 1103515245 + 12345;
      const double tone = 0.9 * std::sin(0.01 * (c + 1) * static_cast<double>(i));
      const double jitter = (static_cast<double>(noise >> 16) / 65536.0 - 0.5) * 0.05;
      s[i * channels + c] = static_cast<int32_t>(std::lround((tone + jitter) * peak));
    }
  }
  s[0] = static_cast<int32_t>(-peak - 1);  // the most negative value
  return s;
}

// The mean of each frame in float, channels summed in order.
std::vector<float> expectedMono(const std::vector<int32_t>& s, unsigned channels, unsigned bits) {
  const float scale = std::ldexp(1.0f, -static_cast<int>(bits - 1));
  const float r = 1.0f / static_cast<float>(channels);
  std::vector<float> out(s.size() / channels);
  for (size_t i = 0; i < out.size(); ++i) {
    if (channels == 1) {
      out[i] = static_cast<float>(s[i]) * scale;
      continue;
    }
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += static_cast<float>(s[i * channels + c]) * scale;
    out[i] = sum * r;
  }
  return out;
}

// Offset of the first audio frame: after the last metadata block.
size_t audioStart(const Bytes& f) {
  size_t pos = 4;
  for (;;) {
    const bool last = f[pos] & 0x80;
    pos += 4 + ((size_t{f[pos + 1]} << 16) | (size_t{f[pos + 2]} << 8) | f[pos + 3]);
    if (last) return pos;
  }
}

// Rewrites the 36-bit total-samples field of the leading STREAMINFO block.
void setTotal(Bytes& f, uint64_t total) {
  f[21] = static_cast<uint8_t>((f[21] & 0xF0) | ((total >> 32) & 0x0F));
  for (int i = 0; i < 4; ++i) f[22 + i] = static_cast<uint8_t>(total >> (8 * (3 - i)));
}

std::string errText(const std::optional<Error>& err) { return err ? err->Message() : "(none)"; }

TEST(DecodeFLAC, DecodesSupportedDepthsToTheChannelMean) {
  struct Case {
    unsigned channels, bits, rate;
  };
  for (const Case c : {Case{1, 16, 16000}, Case{2, 16, 44100}, Case{1, 24, 96000},
                       Case{2, 24, 48000}, Case{3, 16, 8000}, Case{8, 24, 22050}}) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch, " << c.bits << " bits");
    const size_t frames = 10000;
    const std::vector<int32_t> s = signal(frames, c.channels, c.bits);
    const Bytes file = EncodeFLAC(s, c.channels, c.bits, c.rate);
    const auto [d, err] = DecodeBytes(file, "a.flac");
    ASSERT_FALSE(err) << err->Message();
    const std::vector<float> want = expectedMono(s, c.channels, c.bits);
    ASSERT_EQ(d.Samples.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(std::bit_cast<uint32_t>(d.Samples[i]), std::bit_cast<uint32_t>(want[i])) << i;
    }
    EXPECT_EQ(d.Rate, c.rate);
    EXPECT_EQ(d.Channels, c.channels);
    EXPECT_EQ(d.Duration, static_cast<double>(frames) / c.rate);
    EXPECT_FALSE(d.Truncated);
  }
}

TEST(DecodeFLAC, DurationComesFromTheDeclaredTotalWhenStated) {
  const Bytes stated = EncodeFLAC(signal(480000, 1, 16), 1, 16, 48000);
  const auto [d, err] = decodeFLAC(stated);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(d.Duration, 10.0);

  // Without the encoder's final pass the total stays 0: the samples decide.
  const Bytes unstated = EncodeFLAC(signal(12345, 2, 16), 2, 16, 8000, {.completeHeader = false});
  ASSERT_EQ(unstated[21] & 0x0F, 0);
  ASSERT_EQ(unstated[22] | unstated[23] | unstated[24] | unstated[25], 0);
  const auto [u, uerr] = decodeFLAC(unstated);
  ASSERT_FALSE(uerr) << uerr->Message();
  EXPECT_EQ(u.Samples.size(), 12345u);
  EXPECT_EQ(u.Duration, 12345.0 / 8000);
}

TEST(DecodeFLAC, RefusesOtherDepthsAfterDecoding) {
  for (unsigned bits : {8u, 12u, 20u}) {
    const Bytes file = EncodeFLAC(signal(5000, 2, bits), 2, bits, 8000);
    const auto [d, err] = DecodeBytes(file, "a.flac");
    EXPECT_EQ(errText(err),
              "a.flac: unsupported FLAC: " + std::to_string(bits) + " bits (only 16 and 24)");
    EXPECT_TRUE(d.Samples.empty());
    EXPECT_EQ(d.Rate, 0);
  }
  // Decoded first: a damaged 8-bit stream fails as damaged, not as 8-bit.
  Bytes damaged = EncodeFLAC(signal(5000, 1, 8), 1, 8, 8000);
  damaged.resize(damaged.size() - 100);
  const auto [d, err] = decodeFLAC(damaged);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("FLAC: ")) << err->Message();
}

// A stream damaged or cut short after good frames is salvaged as a cut WAV
// is: the frames before the damage, bit for bit, with their own duration and
// the error that says what ended them. Damage that leaves no good frame, or
// that cannot be placed (a signature mismatch), fails the file.
TEST(DecodeFLAC, SalvagesTheFramesBeforeTheDamage) {
  const size_t frames = 20000;
  const std::vector<int32_t> samples = signal(frames, 2, 16);
  const Bytes good = EncodeFLAC(samples, 2, 16, 16000, {.blocksize = 4096});
  const std::vector<float> mono = expectedMono(samples, 2, 16);
  const size_t audio = audioStart(good);

  // The byte in the middle of the frames lies in the third frame of 4096.
  Bytes flipped = good;
  flipped[audio + (good.size() - audio) / 2] ^= 0x5A;
  Bytes cut(good.begin(), good.begin() + static_cast<long>(audio + (good.size() - audio) / 2));
  Bytes wrongMD5 = good;
  wrongMD5[30] ^= 0x01;  // inside the signature, bytes 26 to 41
  Bytes huge = good;
  setTotal(huge, (uint64_t{1} << 36) - 1);
  Bytes garbage = {'f', 'L', 'a', 'C'};
  for (int i = 0; i < 5000; ++i) garbage.push_back(static_cast<uint8_t>(i * 7919 >> 3));
  Bytes garbageFrames(good.begin(), good.begin() + static_cast<long>(audio));
  for (int i = 0; i < 5000; ++i) garbageFrames.push_back(static_cast<uint8_t>(i * 7919 >> 3));
  Bytes firstFrame = good;
  firstFrame[audio + 20] ^= 0x5A;

  const Bytes signatureAlone = {'f', 'L', 'a', 'C'};
  Bytes cutInMetadata(good.begin(), good.begin() + 50);
  struct Case {
    const char* name;
    const Bytes& file;
    std::string prefix;
    size_t salvaged;  // frames kept; 0 when the file fails
  };
  const std::vector<Case> cases = {
      {"flipped byte in a frame", flipped, "x.flac: FLAC: malformed stream: ", 8192},
      {"cut short", cut, "x.flac: FLAC: stream ends after 8192 of 20000 samples", 8192},
      {"header claims 2^36 - 1 samples", huge,
       "x.flac: FLAC: stream ends after 20000 of 68719476735 samples", 20000},
      {"wrong MD5", wrongMD5, "x.flac: FLAC: MD5 signature mismatch", 0},
      {"damage in the first frame", firstFrame, "x.flac: FLAC: malformed stream: ", 0},
      {"garbage after the signature", garbage, "x.flac: FLAC: ", 0},
      {"garbage frames", garbageFrames, "x.flac: FLAC: ", 0},
      {"signature alone", signatureAlone, "x.flac: FLAC: stream ends inside its metadata", 0},
      {"cut inside the metadata", cutInMetadata,
       "x.flac: FLAC: stream ends after 0 of 20000 samples", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [d, err] = DecodeBytes(c.file, "x.flac");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Message().starts_with(c.prefix)) << err->Message();
    EXPECT_FALSE(err->Is(ErrTruncatedWAV));
    EXPECT_EQ(d.Truncated, c.salvaged > 0);
    if (c.salvaged == 0) {
      EXPECT_TRUE(d.Samples.empty());
      EXPECT_EQ(d.Rate, 0);
      continue;
    }
    EXPECT_EQ(d.Rate, 16000);
    EXPECT_EQ(d.Channels, 2);
    EXPECT_EQ(d.Duration, static_cast<double>(c.salvaged) / 16000);
    ASSERT_EQ(d.Samples.size(), c.salvaged);
    EXPECT_TRUE(std::equal(d.Samples.begin(), d.Samples.end(), mono.begin()));
  }
}

TEST(DecodeFLAC, EnforcesTheDecodedSizeLimit) {
  const size_t frames = 10000;
  const Bytes file = EncodeFLAC(signal(frames, 2, 24), 2, 24, 48000, {.blocksize = 1000});
  const int64_t size = frames * 2 * 3;
  const auto [ok, okErr] = decodeFLAC(file, size);
  ASSERT_FALSE(okErr) << okErr->Message();
  EXPECT_EQ(ok.Samples.size(), frames);

  const auto [d, err] = decodeFLAC(file, size - 1);
  EXPECT_EQ(errText(err), "FLAC: decoded size passes the limit of 59999 bytes");
  EXPECT_TRUE(d.Samples.empty());

  // Depths that are only counted, never kept, are held to the same limit.
  const Bytes eight = EncodeFLAC(signal(frames, 1, 8), 1, 8, 8000);
  const auto [e, eerr] = decodeFLAC(eight, frames - 1);
  EXPECT_EQ(errText(eerr), "FLAC: decoded size passes the limit of 9999 bytes");
}

}  // namespace
}  // namespace vorn::audio
