/*
 * Checks how WAV bytes become mono samples, a rate, a channel count and a duration, and which
 * error text comes with a file that is refused or cut short. Inputs are built with the Wav
 * fixture, whose claimed size lets a chunk header disagree with its body. Many tests go through
 * DecodeBytes, where the file name is put in front of the error and the Truncated flag is set;
 * others call decodeWAV, parseWAV or dataExtent to look at one layer alone. The tests are mostly
 * tables of cases run in a loop, with exact comparisons of samples and durations.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/internal.h"
#include "audio/wav_build_testing.h"

namespace vorn::audio {
namespace {

using namespace fixture;

// Gives a missing error a text of its own, so that one string comparison covers both outcomes and
// a failed check prints the message that came instead.
std::string errText(const std::optional<Error>& err) { return err ? err->Message() : "(none)"; }

TEST(DecodeBytes, RecognisesTheContainer) {
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  const auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  // The BW64 file is nothing but its four-byte identifier and still gets the specific message, so
  // the signature has to be looked at before any check that the file is long enough for a RIFF
  // header.
  const std::vector<Case> cases = {
      {"3 bytes", text("RIF"), "a.wav: not a WAV or FLAC file"},
      {"11 bytes of RIFF", text("RIFF\x10\0\0\0WAV"), "a.wav: not a WAV or FLAC file"},
      {"RIFF but not WAVE", text("RIFF\x10\0\0\0AVI LIST"), "a.wav: not a WAV or FLAC file"},
      {"RF64", text("RF64\xff\xff\xff\xffWAVEds64"), "a.wav: RF64/BW64 is not supported"},
      {"BW64", text("BW64"), "a.wav: RF64/BW64 is not supported"},
      {"other", text("OggS\0\0\0\0\0\0\0\0"), "a.wav: not a WAV or FLAC file"},
      {"empty", {}, "a.wav: not a WAV or FLAC file"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure below; without it a failed check would name the line but
    // not the row of the table.
    SCOPED_TRACE(c.name);
    const auto [d, err] = DecodeBytes(c.file, "a.wav");
    EXPECT_EQ(errText(err), c.want);
    // A refused file must leave the result empty, so that a caller who overlooks the error finds
    // no samples and a rate of 0.
    EXPECT_TRUE(d.Samples.empty());
    EXPECT_EQ(d.Rate, 0);
    EXPECT_FALSE(d.Truncated);
  }
}

// The bytes after fLaC spell a WAV header, which shows that the first four bytes alone choose the
// decoder. The stream is not valid FLAC, so the error's prefix tells which decoder ran; the rest
// of the text belongs to that decoder and is left unchecked.
TEST(DecodeBytes, HandsFLACSignatureToTheFLACDecoder) {
  const Bytes file = {'f', 'L', 'a', 'C', 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  const auto [d, err] = DecodeBytes(file, "b.flac");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Message().starts_with("b.flac: FLAC: ")) << err->Message();
  EXPECT_TRUE(d.Samples.empty());
}

TEST(DecodeWAV, DecodesWhereverTheChunksLie) {
  struct Case {
    const char* name;
    Bytes file;
    // The samples after all channels are mixed to one: one value a frame, not one a channel.
    std::vector<float> samples;
    int64_t rate, channels;
    // In seconds, written in many rows as data bytes over bytes per second, while the decoder
    // divides whole frames by the rate.
    double duration;
  };
  // Full scale is 32768, so as mono these are 0.5 and -1.0. Read as stereo they are one frame,
  // whose mean is (0.5 - 1.0) / 2 = -0.25.
  const Bytes two = int16s({16384, -32768});
  // The walk stops once it has both fmt and data, so a LIST with an impossible size does no harm
  // after them, and an 8-bit fmt is no error when a usable one replaces it before the data: the
  // format is judged after the walk. In the 24-bit row, 00 00 C0 is 0xC00000, or -4194304 of
  // 8388608, hence -0.5. With 65535 channels a frame takes 131070 bytes, so 10 bytes hold none.
  const std::vector<Case> cases = {
      {"fmt then data",
       Wav().fmt(1, 1, 8000, 16).data(two).bytes(),
       {0.5f, -1.0f},
       8000,
       1,
       4.0 / 16000},
      {"data before fmt",
       Wav().data(two).chunk("LIST", Bytes(6, 'x')).fmt(1, 1, 8000, 16).bytes(),
       {0.5f, -1.0f},
       8000,
       1,
       4.0 / 16000},
      {"odd chunk and its pad byte",
       Wav().chunk("junk", Bytes(3, 'x')).fmt(1, 2, 16000, 16).data(two).bytes(),
       {-0.25f},
       16000,
       2,
       4.0 / 64000},
      {"a later fmt replaces an earlier one",
       Wav().fmt(1, 1, 8000, 8).fmt(1, 1, 22050, 16).data(two).bytes(),
       {0.5f, -1.0f},
       22050,
       1,
       4.0 / 44100},
      {"chunks after fmt and data are never read",
       Wav().fmt(1, 1, 8000, 16).data(two).chunk("LIST", {}, 0xFFFFFFFF).bytes(),
       {0.5f, -1.0f},
       8000,
       1,
       4.0 / 16000},
      {"extensible PCM 24",
       Wav().fmtExtensible(1, 1, 48000, 24).data({0x00, 0x00, 0xC0, 0x00, 0x00, 0x40}).bytes(),
       {-0.5f, 0.5f},
       48000,
       1,
       6.0 / 144000},
      {"extensible float 32",
       Wav().fmtExtensible(3, 1, 44100, 32).data({0x00, 0x00, 0x20, 0x40}).bytes(),
       {2.5f},
       44100,
       1,
       4.0 / 176400},
      {"plain float 32",
       Wav().fmt(3, 2, 8000, 32).data({0, 0, 0x80, 0x3F, 0, 0, 0, 0}).bytes(),
       {0.5f},
       8000,
       2,
       8.0 / 64000},
      {"PCM 32",
       Wav().fmt(1, 1, 96000, 32).data({0, 0, 0, 0xC0}).bytes(),
       {-0.5f},
       96000,
       1,
       4.0 / 384000},
      {"absurd channel count with a tiny body: no whole frame",
       Wav().fmt(1, 65535, 8000, 16).data(Bytes(10, 0)).bytes(),
       {},
       8000,
       65535,
       0.0},
      // The duration counts whole frames only: 3 of 16-bit stereo, not 3.25.
      {"a partial frame at the end",
       Wav().fmt(1, 2, 8000, 16).data({0, 0x40, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 7}).bytes(),
       {0.5f, 0.0f, 0.0f},
       8000,
       2,
       3.0 / 8000},
      // A block alignment of 0, or one smaller than the samples, is a
      // writer's slip: the samples are read packed, as ever.
      {"block alignment 0",
       Wav().fmtAligned(1, 1, 8000, 16, 0).data(int16s({-16384})).bytes(),
       {-0.5f},
       8000,
       1,
       1.0 / 8000},
      {"block alignment too small",
       Wav().fmtAligned(1, 2, 8000, 24, 3).data({0, 0, 0x40, 0, 0, 0x40}).bytes(),
       {0.5f},
       8000,
       2,
       1.0 / 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [d, err] = DecodeBytes(c.file, "a.wav");
    // The message is evaluated only when the assertion fails, so a missing error is not
    // dereferenced here. A failure ends the test, as the checks below would have nothing to
    // compare.
    ASSERT_FALSE(err) << err->Message();
    // Exact equality is sound because the expected values are sums of few powers of two, which a
    // float holds without rounding.
    EXPECT_EQ(std::vector<float>(d.Samples.begin(), d.Samples.end()), c.samples);
    EXPECT_EQ(d.Rate, c.rate);
    EXPECT_EQ(d.Channels, c.channels);
    // Compared exactly: 4.0 / 16000 and 2.0 / 8000 are the same quotient, and IEEE division rounds
    // equal quotients to the same double.
    EXPECT_EQ(d.Duration, c.duration);
    EXPECT_FALSE(d.Truncated);
  }
}

// Files with no usable result. The walk itself refuses a bad fmt chunk or a chunk other than data
// that is too long; missing chunks, zero values and unsupported formats are found after it, so
// their order in the table is not the order of the checks.
TEST(DecodeWAV, RefusesBadFiles) {
  struct Case {
    const char* name;
    Bytes file;
    // The message without the file name, which the loop puts in front.
    std::string want;
  };
  const Bytes two = int16s({1, 2});
  // The bytes present are counted from the end of the chunk's header to the end of the file, later
  // chunks included: the LIST row has 20 of its own and 12 of the data chunk, so 32; the junk row
  // has 4 + 24 + 12 = 40. In the first slot row a block of 8 bytes over 2 channels gives 4-byte
  // slots, more than the 3 bytes that 24 bits need. In the last row the data could be salvaged,
  // but the format error wins and is returned alone.
  const std::vector<Case> cases = {
      {"no chunks", Wav().bytes(), "bad WAV: no fmt chunk"},
      {"no fmt", Wav().data(two).bytes(), "bad WAV: no fmt chunk"},
      {"no data", Wav().fmt(1, 1, 8000, 16).bytes(), "bad WAV: no data chunk"},
      {"trailing piece shorter than a chunk header",
       Wav().fmt(1, 1, 8000, 16).raw({'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF}).bytes(),
       "bad WAV: no data chunk"},
      {"fmt of 14 bytes, even with a good one after",
       Wav().chunk("fmt ", Bytes(14, 1)).fmt(1, 1, 8000, 16).data(two).bytes(),
       "bad WAV: fmt chunk is 14 bytes"},
      {"short extensible fmt", Wav().fmtExtensible(1, 1, 8000, 16, 39).data(two).bytes(),
       "bad WAV: extensible fmt chunk is 39 bytes"},
      {"zero channels", Wav().fmt(1, 0, 8000, 16).data(two).bytes(),
       "bad WAV: 0 channels, 8000 Hz"},
      {"zero rate", Wav().fmt(1, 2, 0, 16).data(two).bytes(), "bad WAV: 2 channels, 0 Hz"},
      {"8-bit PCM", Wav().fmt(1, 1, 8000, 8).data(two).bytes(),
       "unsupported WAV format: tag 1, 8 bits (only PCM 16/24/32 and float32)"},
      {"64-bit float", Wav().fmt(3, 1, 8000, 64).data(Bytes(16, 0)).bytes(),
       "unsupported WAV format: tag 3, 64 bits (only PCM 16/24/32 and float32)"},
      {"extensible 8-bit", Wav().fmtExtensible(1, 1, 8000, 8).data(two).bytes(),
       "unsupported WAV format: tag 1, 8 bits (only PCM 16/24/32 and float32)"},
      {"float of 16 bits", Wav().fmt(3, 1, 8000, 16).data(two).bytes(),
       "unsupported WAV format: tag 3, 16 bits (only PCM 16/24/32 and float32)"},
      {"A-law", Wav().fmt(6, 1, 8000, 16).data(two).bytes(),
       "unsupported WAV format: tag 6, 16 bits (only PCM 16/24/32 and float32)"},
      {"24-bit samples in 4-byte slots",
       Wav().fmtAligned(1, 2, 48000, 24, 8).data(Bytes(64, 0x11)).bytes(),
       "unsupported WAV format: 24-bit samples in 4-byte slots"},
      {"16-bit samples in 4-byte slots",
       Wav().fmtAligned(1, 1, 8000, 16, 4).data(Bytes(8, 0)).bytes(),
       "unsupported WAV format: 16-bit samples in 4-byte slots"},
      {"cut-short chunk between fmt and data",
       Wav().fmt(1, 1, 8000, 16).chunk("LIST", Bytes(20, 'x'), 100).data(two).bytes(),
       "truncated WAV: chunk \"LIST\" claims 100 bytes, 32 present"},
      {"largest size in a chunk before fmt",
       Wav().chunk("junk", Bytes(4, 0), 0xFFFFFFFF).fmt(1, 1, 8000, 16).data(two).bytes(),
       "truncated WAV: chunk \"junk\" claims 4294967295 bytes, 40 present"},
      {"largest size in the fmt chunk", Wav().chunk("fmt ", Bytes(16, 1), 0xFFFFFFFF).bytes(),
       "truncated WAV: chunk \"fmt \" claims 4294967295 bytes, 16 present"},
      {"unprintable identifier",
       Wav()
           .chunk(std::string_view("\x00\x01\xff"
                                   "A",
                                   4),
                  {}, 9)
           .bytes(),
       "truncated WAV: chunk \"\\x00\\x01\\xffA\" claims 9 bytes, 0 present"},
      // The cut-short data runs to the end of the file, since no run of
      // whole chunks ends it, so fmt is never met.
      {"cut-short data before fmt and junk",
       Wav().data(two, 0xFFFFFFFF).fmt(1, 1, 8000, 16).raw(Bytes(9, 1)).bytes(),
       "bad WAV: no fmt chunk"},
      {"cut-short data with a bad format", Wav().fmt(1, 1, 8000, 8).data(two, 1000).bytes(),
       "unsupported WAV format: tag 1, 8 bits (only PCM 16/24/32 and float32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [d, err] = DecodeBytes(c.file, "dir/a.wav");
    EXPECT_EQ(errText(err), "dir/a.wav: " + c.want);
    EXPECT_TRUE(d.Samples.empty());
    EXPECT_EQ(d.Rate, 0);
    EXPECT_EQ(d.Channels, 0);
    EXPECT_EQ(d.Duration, 0);
    // False even where the message says truncated WAV: the flag marks samples that were salvaged,
    // and here there are none.
    EXPECT_FALSE(d.Truncated);
  }
}

// The error's kind must survive the file name put in front of it, because callers test it with Is
// and not by its text. The LIST claims 50 bytes where the 10 of the data chunk follow.
TEST(DecodeWAV, ChunkErrorsWrapTheTruncationError) {
  const Bytes file = Wav().fmt(1, 1, 8000, 16).chunk("LIST", {}, 50).data(int16s({1})).bytes();
  const auto [d, err] = DecodeBytes(file, "a.wav");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(ErrTruncatedWAV));
  // The same kind of error also comes with salvaged data, so the kind alone does not say whether
  // there are samples to use; this flag does.
  EXPECT_FALSE(d.Truncated);

  // An empty data chunk that declares 0 bytes is whole, not truncated, which leaves the 8-bit
  // format as the one thing wrong.
  const auto [d2, err2] = DecodeBytes(Wav().fmt(1, 1, 8000, 8).data({}).bytes(), "a.wav");
  ASSERT_TRUE(err2);
  EXPECT_FALSE(err2->Is(ErrTruncatedWAV));
}

TEST(DecodeWAV, SalvagesACutShortDataChunk) {
  // 16-bit stereo at 8000 Hz; the header promises 4294967295 bytes but 7 follow.
  const Bytes file = Wav()
                         .fmt(1, 2, 8000, 16)
                         .data({0x00, 0x40, 0x00, 0x20, 0x00, 0x10, 0x00}, 0xFFFFFFFF)
                         .bytes();
  const auto [d, err] = DecodeBytes(file, "rec/a.wav");
  // Here the error comes together with samples: it is a warning about a result that can be used,
  // unlike the errors of refused files.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(),
            "rec/a.wav: truncated WAV: data chunk claims 4294967295 bytes, 7 present");
  EXPECT_TRUE(err->Is(ErrTruncatedWAV));
  EXPECT_TRUE(d.Truncated);
  // The one whole frame is 0x4000 and 0x2000, or 0.5 and 0.25, with the mean 0.375. The 3 bytes
  // left over are less than a 4-byte frame and are dropped.
  EXPECT_EQ(std::vector<float>(d.Samples.begin(), d.Samples.end()), std::vector<float>{0.375f});
  EXPECT_EQ(d.Rate, 8000);
  EXPECT_EQ(d.Channels, 2);
  // The duration is that of the whole frames present, not the one promised.
  EXPECT_EQ(d.Duration, 1.0 / 8000.0);

  // decodeWAV itself leaves the flag to DecodeBytes.
  const auto [raw, rawErr] = decodeWAV(file);
  EXPECT_FALSE(raw.Truncated);
  EXPECT_EQ(raw.Samples.size(), 1u);
}

// The lower limit of salvage: the file ends right after the data header. It still counts as
// truncated and not as refused, with no samples and a duration of 0.
TEST(DecodeWAV, SalvagesADataChunkWithNoBytesPresent) {
  const Bytes file = Wav().fmt(1, 1, 16000, 24).data({}, 96000).bytes();
  const auto [d, err] = DecodeBytes(file, "a.wav");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "a.wav: truncated WAV: data chunk claims 96000 bytes, 0 present");
  EXPECT_TRUE(d.Truncated);
  EXPECT_TRUE(d.Samples.empty());
  EXPECT_EQ(d.Duration, 0.0);
}

// Data sizes no real file can have: streaming writers' placeholders, a
// recorder cut off before it wrote the size, or one that never wrote it.
TEST(DecodeWAV, DataSizesThatCannotBeTrueCountTheFramesPresent) {
  // These files are far below 2 GiB, so the declared size is judged against the bytes present
  // alone, without the checks kept for large files.
  struct Case {
    const char* what;
    uint32_t claimed;
    size_t present;  // bytes of 16-bit mono at 8000 Hz after the data header
    // What DecodeBytes reports in its flag; it goes with a non-empty message in each row.
    bool truncated;
    const char* message;  // the decoder's error, "" for none
  };
  const Case cases[] = {
      {"placeholder 0x7FFFF000", 0x7FFFF000, 16000, true,
       "truncated WAV: data chunk claims 2147479552 bytes, 16000 present"},
      {"placeholder 0xFFFFFFFF", 0xFFFFFFFF, 16001, true,
       "truncated WAV: data chunk claims 4294967295 bytes, 16001 present"},
      {"cut short: 6 s declared, 4 s present", 96000, 64000, true,
       "truncated WAV: data chunk claims 96000 bytes, 64000 present"},
      {"size 0 with 8 s after it", 0, 128000, true,
       "truncated WAV: data chunk size unknown (0), 128000 bytes present"},
      {"size 0 and nothing after it", 0, 0, false, ""},
      {"a true size", 16000, 16000, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body(c.present, 0);
    // Sets the high byte of each sample: 0x1000 is 4096, and 4096 / 32768 = 0.125. An odd last
    // byte stays 0. Neither 0x00 nor 0x10 is printable, so the search for chunks after the audio
    // cannot mistake these samples for a header.
    for (size_t i = 0; i + 1 < c.present; i += 2) body[i + 1] = 0x10;  // 0.125 in every frame
    const Bytes file = Wav().fmt(1, 1, 8000, 16).data(body, c.claimed).bytes();
    const auto [raw, rawErr] = decodeWAV(file);
    EXPECT_EQ(errText(rawErr), c.message[0] ? c.message : "(none)");
    // Rounds down: the 16001 bytes of one row hold 8000 frames and a stray byte.
    const size_t frames = c.present / 2;
    ASSERT_EQ(raw.Samples.size(), frames);
    // With no frames, frames - 1 would wrap to the largest size_t and index far outside the
    // samples.
    if (frames > 0) {
      EXPECT_EQ(raw.Samples[frames - 1], 0.125f);
    }
    EXPECT_EQ(raw.Duration, static_cast<double>(frames) / 8000.0);
    const auto [d, err] = DecodeBytes(file, "a.wav");
    EXPECT_EQ(d.Truncated, c.truncated);
    EXPECT_EQ(d.Duration, static_cast<double>(frames) / 8000.0);
  }
}

// The part of the bytes after a data chunk's header that holds its samples.
TEST(DecodeWAV, DataExtentUsesAllBytesWhenTheSizeWrappedPast4GiB) {
  constexpr uint64_t k4G = uint64_t{1} << 32;
  struct Case {
    // The input is the size field and the bytes from the body to the end of the file; length is
    // how many of them should count as audio.
    uint64_t declared, present, length;
    bool truncated, sizeUnknown;
  };
  // The excess over the declared size decides. For 1000 + 2^32 present it is exactly 2^32, so all
  // bytes are audio; for 1002 + 2^32 it is 2 more than a multiple, so the field is believed. A
  // declared 0 with 2^32 present would pass the multiple test too, but is caught earlier and
  // reported as unknown.
  const Case cases[] = {
      {1000, 1000, 1000, false, false},
      {1000, 1500, 1000, false, false},              // other chunks follow
      {1000, 1000 + k4G, 1000 + k4G, false, false},  // 40 h at 16 kHz wrapped once
      {1000, 1000 + 3 * k4G, 1000 + 3 * k4G, false, false},
      {1000, 1002 + k4G, 1000, false, false},  // not a whole multiple: a chunk follows
      {0, k4G, k4G, true, true},               // size 0: unknown, all bytes taken
      {5000, 1000, 1000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + " declared, " + std::to_string(c.present) +
                 " present");
    const DataExtent e = dataExtent(c.declared, c.present);
    EXPECT_EQ(e.length, c.length);
    EXPECT_EQ(e.truncated, c.truncated);
    EXPECT_EQ(e.sizeUnknown, c.sizeUnknown);
  }
}

// A file of `length` bytes that is all zeros but for a head and a tail,
// without holding them: a WAV of hours costs nothing.
class Sparse final : public ByteSource {
 public:
  // The length is that of the whole file, head and tail included, and must not be less than the
  // tail's, or the tail's position would wrap below zero.
  Sparse(Bytes head, uint64_t length, Bytes tail)
      : head_(std::move(head)), tail_(std::move(tail)), length_(length) {}
  uint64_t Size() const override { return length_; }
  // Makes up the bytes as they are asked for, so the cost follows the size of the read and not the
  // size of the file. It relies on the caller staying within Size().
  std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) override {
    const uint64_t tailAt = length_ - tail_.size();
    for (size_t i = 0; i < out.size(); ++i) {
      const uint64_t at = pos + i;
      // With an empty tail, tailAt equals the length, so no read within the file indexes tail_.
      // The zeros between are not printable and so cannot pass for a chunk header.
      out[i] = at < head_.size() ? head_[at] : at >= tailAt ? tail_[at - tailAt] : 0;
    }
    return std::nullopt;
  }

 private:
  Bytes head_, tail_;
  uint64_t length_;
};

// The data chunk's header says one size, what follows it another: a data
// size that a streaming writer left as a placeholder, or that wrapped past
// 4 GiB, is no reason to stop reading early, and a chunk after the audio is
// never taken for audio.
TEST(ParseWAV, FindsTheTrueEndOfTheAudio) {
  constexpr uint64_t k4G = uint64_t{1} << 32;
  // A LIST chunk of 26 bytes, as recorders append.
  Bytes list = {'L', 'I', 'S', 'T', 18, 0, 0, 0, 'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 6, 0,
                0, 0, 'v', 'o', 'r', 'n', '1', 0};
  // 4 hours of 48 kHz 24-bit stereo, 4.15 GB.
  const uint64_t fourHours = uint64_t{4} * 3600 * 48000 * 6;
  // want and salvaged are checked apart, because the right number of bytes can be reached both by
  // trusting the header and by overruling it.
  struct Case {
    const char* name;
    uint32_t declared;  // in the data chunk's header
    uint64_t audio;     // bytes of audio after it
    bool list;          // a LIST chunk after the audio
    uint64_t want;      // the bytes of audio read
    bool salvaged;
  };
  // For 0x7FFFF000 the bytes at the declared end are zeros and no chunk, so the last MiB is
  // searched: a LIST found there ends the audio, otherwise the file's end does. With 0xFFFFFFFF
  // over 3 GiB the size exceeds what is present, which leads to the same search. For 0x90000000
  // the LIST lies right at the declared end, so the header is believed. In the last row the odd
  // size asks for a pad byte that is not there, which is no error.
  const Case cases[] = {
      {"placeholder 0x7FFFF000, nothing after", 0x7FFFF000, fourHours, false, fourHours, true},
      {"placeholder 0x7FFFF000, a LIST after", 0x7FFFF000, fourHours, true, fourHours, true},
      {"a size that wrapped past 4 GiB, a LIST after",
       static_cast<uint32_t>(fourHours % k4G), fourHours, true, fourHours, false},
      {"a size that wrapped past 4 GiB, nothing after",
       static_cast<uint32_t>(fourHours % k4G), fourHours, false, fourHours, false},
      {"the unfilled 0xFFFFFFFF, a LIST after", 0xFFFFFFFF, 3 * k4G / 4, true, 3 * k4G / 4, true},
      {"size 0, a LIST after", 0, 3 * k4G / 4, true, 3 * k4G / 4, true},
      {"a true size over 2 GiB, a LIST after", 0x90000000, 0x90000000, true, 0x90000000, false},
      {"a true size over 2 GiB, a pad byte short at the end", 0x90000001, 0x90000001, false,
       0x90000001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the data header with no body, so that the head ends where the audio begins; Sparse
    // supplies the audio as zeros.
    const Bytes head = Wav().fmt(1, 2, 48000, 24).data({}, c.declared).bytes();
    Sparse file(head, head.size() + c.audio + (c.list ? list.size() : 0), c.list ? list : Bytes{});
    const Result<WAVLayout> layout = parseWAV(file);
    ASSERT_TRUE(layout) << layout.error().Message();
    // 12 bytes of RIFF header, 24 of the fmt chunk and 8 of the data header: 44.
    EXPECT_EQ(layout->dataOffset, head.size());
    EXPECT_EQ(layout->dataBytes, c.want);
    EXPECT_EQ(layout->salvaged, c.salvaged);
    // A salvaged layout must say why, and one that is not salvaged must carry no warning.
    EXPECT_EQ(layout->truncation.has_value(), c.salvaged);
    if (c.salvaged) {
      EXPECT_TRUE(layout->truncation->Is(ErrTruncatedWAV));
    }
    // 6 bytes make a frame of 24-bit stereo, and the integer division drops the odd byte of
    // 0x90000001 as the parser does.
    EXPECT_EQ(layout->Duration(), static_cast<double>(c.want / 6) / 48000);
  }
}

// Small files keep what their header says: bytes after the data that are
// no chunk are passed over, as they always were.
TEST(ParseWAV, ASmallFileKeepsItsDeclaredDataSize) {
  // The file is 90 bytes long. From 2 GiB on, the same 40 bytes of 0x80 after the data would count
  // as proof against the declared size and start a search for the real end.
  const Bytes file = Wav().fmt(1, 1, 8000, 16).data(int16s({1, 2, 3})).raw(Bytes(40, 0x80)).bytes();
  // The source keeps a view and not a copy, so file has to outlive it.
  SpanSource src(file);
  const Result<WAVLayout> layout = parseWAV(src);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->dataBytes, 6u);
  EXPECT_FALSE(layout->salvaged);
}

// A data chunk of unknown size that ends in chunks: the chunks are parsed,
// and a format chunk among them is found, not decoded as samples.
TEST(DecodeWAV, ChunksAfterAudioOfUnknownSizeAreParsed) {
  const Bytes list = {'I', 'N', 'F', 'O', 'I', 'C', 'M', 'T', 2, 0, 0, 0, 'h', 'i'};
  // The two sizes take different ways, 0 as unknown and 0xFFFFFFFF as more than is present, and
  // both must end in the search for chunks after the audio.
  for (const uint32_t declared : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(declared);
    const Bytes file = Wav()
                           .data(int16s({8192, -8192, 16384}), declared)
                           .chunk("LIST", list)
                           .fmt(1, 1, 8000, 16)
                           .bytes();
    const auto [d, err] = DecodeBytes(file, "a.wav");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Is(ErrTruncatedWAV));
    EXPECT_TRUE(d.Truncated);
    // The audio starts at byte 20 and the LIST at 26, so 6 bytes or three samples are kept. The
    // walk then goes on from 26 and meets the fmt chunk at 48; had the data run to the end of the
    // file, there would be no format and the file would be refused.
    EXPECT_EQ(std::vector<float>(d.Samples.begin(), d.Samples.end()),
              (std::vector<float>{0.25f, -0.25f, 0.5f}));
    EXPECT_EQ(d.Duration, 3.0 / 8000);
  }
}

}  // namespace
}  // namespace vorn::audio
