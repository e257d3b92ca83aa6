/*
 * Checks that decoding a source block by block into a SampleSink gives the same samples, record
 * and error as decoding the whole file with DecodeBytes. The inputs are built in memory from
 * repeatable noise, then some are cut or altered to reach the salvage and failure paths. Byte
 * sources wrapped around SpanSource count reads or make them fail, and the sinks record what
 * arrives, refuse samples or throw. The sinks also enforce the call order: one Begin before the
 * first Samples, and no Samples after Begin has returned false.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/flac_encode_testing.h"
#include "audio/internal.h"
#include "audio/wav_build_testing.h"

namespace vorn::audio {
namespace {

using namespace fixture;

// Every sample it is sent, and how the decoder called it.
class Collect final : public SampleSink {
 public:
  explicit Collect(bool want = true) : want_(want) {}
  bool Begin(int64_t rate, int64_t channels) override {
    ++begins;
    EXPECT_TRUE(samples.empty());
    this->rate = rate;
    this->channels = channels;
    return want_;
  }
  void Samples(std::span<const float> mono) override {
    // These checks run inside the decode, so a block sent before Begin, after a refusal or with
    // nothing in it fails the test that uses this sink.
    EXPECT_EQ(begins, 1);
    EXPECT_TRUE(want_);
    EXPECT_FALSE(mono.empty());
    samples.insert(samples.end(), mono.begin(), mono.end());
    // Kept so that a test can bound the block size; the joined samples no longer show where one
    // block ended.
    largest = std::max(largest, mono.size());
  }
  std::vector<float> samples;
  int begins = 0;
  int64_t rate = 0, channels = 0;
  size_t largest = 0;

 private:
  bool want_;
};

// A source that counts the bytes read from it.
class Counting final : public ByteSource {
 public:
  explicit Counting(const Bytes& b) : inner_(b) {}
  uint64_t Size() const override { return inner_.Size(); }
  std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) override {
    // Counts the bytes asked for before the read is tried, so a failed read counts in full and a
    // range read twice counts twice.
    read += out.size();
    return inner_.ReadAt(pos, out);
  }
  uint64_t read = 0;

 private:
  SpanSource inner_;
};

// Compares bytes because a NaN is unequal to itself under ==, while +0 and -0 are equal. The empty
// check keeps memcmp from being given a null pointer.
bool sameBits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Interleaved noise that is the same on each run, since the seed is fixed and unsigned overflow
// wraps.
std::vector<int32_t> wave(size_t frames, unsigned channels, unsigned bits) {
  std::vector<int32_t> s(frames * channels);
  // Largest positive value at this depth. For 16 bits it is 32767, so the remainder below is taken
  // by 65535 and shifted to -32767..32767; -32768 is never produced.
  const int64_t top = (int64_t{1} << (bits - 1)) - 1;
  uint32_t noise = 99;
  for (size_t i = 0; i < s.size(); ++i) {
    noise = noise * 1103515245 + 12345;
    s[i] = static_cast<int32_t>(static_cast<int64_t>(noise >> 8) % (2 * top + 1) - top);
  }
  return s;
}

// Noise by the byte rather than by the sample: the format the caller declares decides what the
// bytes mean.
Bytes pcm(size_t frames, unsigned channels, unsigned bytes) {
  Bytes b(frames * channels * bytes);
  uint32_t noise = 7;
  for (auto& v : b) {
    noise = noise * 1103515245 + 12345;
    v = static_cast<uint8_t>(noise >> 16);
  }
  return b;
}

// Files of every kind the decoder meets: good, salvaged and failing.
std::vector<std::pair<std::string, Bytes>> corpus() {
  std::vector<std::pair<std::string, Bytes>> files;
  for (const unsigned ch : {1u, 2u, 3u}) {
    files.push_back({"wav16 " + std::to_string(ch),
                     Wav().fmt(1, ch, 16000, 16).data(pcm(9001, ch, 2)).bytes()});
    files.push_back({"wav24 " + std::to_string(ch),
                     Wav().fmt(1, ch, 48000, 24).data(pcm(5003, ch, 3)).bytes()});
    files.push_back({"wav32 " + std::to_string(ch),
                     Wav().fmt(1, ch, 22050, 32).data(pcm(4099, ch, 4)).bytes()});
  }
  // Floats of any bits, NaN and infinities included, pass through.
  files.push_back({"float", Wav().fmt(3, 2, 44100, 32).data(pcm(3001, 2, 4)).bytes()});
  files.push_back(
      {"extensible", Wav().fmtExtensible(1, 2, 96000, 24).data(pcm(777, 2, 3)).bytes()});
  // The samples come before the chunk that says how to read them, so they cannot be converted in
  // one pass from the front.
  files.push_back(
      {"data before fmt",
       Wav().data(pcm(300, 1, 2)).chunk("LIST", Bytes(9, 1)).fmt(1, 1, 8000, 16).bytes()});
  files.push_back({"partial frame", Wav().fmt(1, 2, 8000, 16).data(pcm(1000, 1, 3)).bytes()});
  files.push_back(
      {"cut-short data", Wav().fmt(1, 2, 24000, 16).data(pcm(2001, 2, 2), 0xFFFFFFFF).bytes()});
  files.push_back({"empty data", Wav().fmt(1, 1, 32000, 16).data({}).bytes()});
  files.push_back({"bad format", Wav().fmt(1, 1, 8000, 8).data(pcm(10, 1, 1)).bytes()});
  files.push_back({"no data", Wav().fmt(1, 1, 8000, 16).bytes()});
  files.push_back({"junk", Bytes(5000, 0x41)});
  files.push_back({"short", Bytes{'f', 'L'}});
  files.push_back({"RF64", Bytes{'R', 'F', '6', '4', 0, 0, 0, 0}});
  struct F {
    unsigned ch, bits, rate;
    bool complete;
    unsigned blocksize;
  };
  // One, two and three channels take the three separate paths of interleave, and 16 and 24 bits
  // its two widths. With complete false the header's total stays 0, so the duration has to come
  // from the frames counted.
  for (const F f : {F{1, 16, 48000, true, 0}, F{2, 24, 44100, true, 1152},
                    F{3, 16, 11025, false, 0}, F{2, 16, 8000, true, 4096}}) {
    // Not a multiple of 1152 or 4096, so those streams end in a short frame: 30011 = 26 × 1152 +
    // 59.
    const size_t frames = 30011;
    files.push_back({"flac " + std::to_string(f.ch) + "x" + std::to_string(f.bits),
                     EncodeFLAC(wave(frames, f.ch, f.bits), f.ch, f.bits, f.rate,
                                {.completeHeader = f.complete, .blocksize = f.blocksize})});
  }
  const Bytes good = EncodeFLAC(wave(20000, 2, 16), 2, 16, 16000, {.blocksize = 4096});
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 2 / 3));
  files.push_back({"flac cut short", cut});
  Bytes flipped = good;
  flipped[good.size() * 3 / 4] ^= 0x5A;
  files.push_back({"flac flipped byte", flipped});
  Bytes md5 = good;
  // The MD5 signature fills bytes 26 to 41: 4 of stream marker, 4 of block header, then 18 bytes
  // into STREAMINFO. Changing one leaves the audio frames intact, so the mismatch appears only
  // once the whole stream is decoded, and the result is an error with nothing salvaged.
  md5[30] ^= 1;
  files.push_back({"flac wrong MD5", md5});
  // Depths other than 16 and 24 are decoded to the end and only then refused, so the sink gets
  // Begin but no samples.
  files.push_back({"flac 8 bits", EncodeFLAC(wave(3000, 1, 8), 1, 8, 8000)});
  files.push_back({"flac 20 bits", EncodeFLAC(wave(3000, 2, 20), 2, 20, 48000)});
  files.push_back({"flac unsupported rate", EncodeFLAC(wave(3000, 1, 16), 1, 16, 44000)});
  files.push_back({"flac signature alone", Bytes{'f', 'L', 'a', 'C'}});
  return files;
}

TEST(DecodeSource, GivesTheWholeFileDecodeInBlocksOfAnySize) {
  for (const auto& [name, file] : corpus()) {
    const auto [whole, wholeErr] = DecodeBytes(file, "d/a.wav");
    // The smallest size makes each kept FLAC frame go out by itself. The largest, 1048576, exceeds
    // the frame count of any file here, so FLAC samples gather until the final send.
    for (const int64_t block : {int64_t{1}, int64_t{7}, int64_t{4096}, int64_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << name << ", blocks of " << block);
      SpanSource src(file);
      Collect sink;
      const auto [d, err] = DecodeSource(src, "d/a.wav", sink, block);
      EXPECT_EQ(err ? err->Message() : "", wholeErr ? wholeErr->Message() : "");
      EXPECT_EQ(err && err->Is(ErrTruncatedWAV), wholeErr && wholeErr->Is(ErrTruncatedWAV));
      EXPECT_EQ(d.Rate, whole.Rate);
      EXPECT_EQ(d.Channels, whole.Channels);
      EXPECT_EQ(d.Duration, whole.Duration);
      EXPECT_EQ(d.Truncated, whole.Truncated);
      EXPECT_TRUE(d.Samples.empty());
      // Samples are not compared for a file that fails outright: blocks may have gone out before
      // the fault was found, as with the wrong MD5, while the whole-file decode returns none.
      if (!wholeErr || whole.Truncated) {
        EXPECT_EQ(sink.begins, 1);
        EXPECT_EQ(sink.rate, whole.Rate);
        EXPECT_TRUE(sameBits(sink.samples, whole.Samples));
        // FLAC blocks are whole FLAC frames: at most one frame past the size.
        EXPECT_LE(static_cast<int64_t>(sink.largest), block + 4608);
      }
    }
  }
}

TEST(DecodeSource, ASinkThatWantsNoSamples) {
  // A WAV file is read no further than its header.
  const Bytes wav = Wav().fmt(1, 1, 16000, 16).data(pcm(100000, 1, 2)).bytes();
  Counting src(wav);
  Collect none(false);
  const auto [d, err] = DecodeSource(src, "a.wav", none);
  EXPECT_FALSE(err);
  // 6.25 seconds, known although the 200000 bytes of data stay unread.
  EXPECT_EQ(d.Duration, 100000.0 / 16000);
  EXPECT_EQ(none.begins, 1);
  EXPECT_LT(src.read, 100u);

  // A FLAC stream is decoded to its end, so that its damage is still found.
  const Bytes good = EncodeFLAC(wave(20000, 1, 16), 1, 16, 16000, {.blocksize = 4096});
  Bytes flipped = good;
  flipped[good.size() * 3 / 4] ^= 0x5A;
  const auto [w, wantErr] = DecodeBytes(flipped, "b.flac");
  ASSERT_TRUE(wantErr);
  SpanSource fsrc(flipped);
  Collect skip(false);
  const auto [f, ferr] = DecodeSource(fsrc, "b.flac", skip);
  ASSERT_TRUE(ferr);
  EXPECT_EQ(ferr->Message(), wantErr->Message());
  EXPECT_EQ(skip.begins, 1);
}

// A source whose reads fail past a point, as a disk error would.
class FailingAfter final : public ByteSource {
 public:
  FailingAfter(const Bytes& b, uint64_t from) : inner_(b), from_(from) {}
  uint64_t Size() const override { return inner_.Size(); }
  std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) override {
    // A read that crosses the limit fails as a whole, even if its first bytes lie before it.
    if (pos + out.size() > from_) return Error::WithCode("read a: input/output error", 5);
    return inner_.ReadAt(pos, out);
  }

 private:
  SpanSource inner_;
  uint64_t from_;
};

TEST(DecodeSource, AFailedReadIsReturnedAsItIs) {
  const Bytes wav = Wav().fmt(1, 1, 16000, 16).data(pcm(100000, 1, 2)).bytes();
  const Bytes flac = EncodeFLAC(wave(50000, 1, 16), 1, 16, 16000);
  for (const Bytes* file : {&wav, &flac}) {
    // Half the file lets the header and some audio through, so the failure comes in the middle of
    // the decode.
    FailingAfter src(*file, file->size() / 2);
    Collect sink;
    const auto [d, err] = DecodeSource(src, "a", sink, 4096);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "read a: input/output error");
    EXPECT_EQ(err->SysCode(), 5);
    // A failed read is not salvaged as a damaged stream is: the record comes back empty although
    // good frames were already decoded.
    EXPECT_EQ(d.Rate, 0);
  }
}

// A receiver of the samples that runs out of memory: what it throws comes
// out of the decode on the caller's thread (never through libFLAC's frames,
// which would end the process), and the decode stops there.
TEST(DecodeSource, WhatTheSinkThrowsComesOutOfTheDecode) {
  class Throwing final : public SampleSink {
   public:
    bool Begin(int64_t, int64_t) override { return true; }
    void Samples(std::span<const float>) override {
      // The first block is accepted, so the exception comes with the decode under way. The count
      // rises before the throw, so a total of 2 afterwards shows that no further block was sent,
      // though 100000 samples in blocks of about 4096 leave many to come.
      if (++calls == 2) throw std::bad_alloc();
    }
    int calls = 0;
  };
  const Bytes wav = Wav().fmt(1, 1, 16000, 16).data(pcm(100000, 1, 2)).bytes();
  const Bytes flac = EncodeFLAC(wave(100000, 1, 16), 1, 16, 16000, {.blocksize = 4096});
  for (const Bytes* file : {&wav, &flac}) {
    SpanSource src(*file);
    Throwing sink;
    EXPECT_THROW(DecodeSource(src, "a", sink, 4096), std::bad_alloc);
    EXPECT_EQ(sink.calls, 2);
  }
}

}  // namespace
}  // namespace vorn::audio
