/*
 * Checks the header probe in two ways: against expected values written out in tables, and against
 * DecodeBytes run on the same bytes. expectAgreesWithDecoder does the second, so the probe and the
 * decoder cannot drift apart in layout, frame count or error text without a failure here. Some
 * tests write a file into a temporary tree and call ReadHeader; those that limit how much may be
 * read hand ProbeHeader a CountingSource over bytes in memory. The last tests cover refusals: a
 * huge sparse file, a directory, a missing path and a device.
 */
#include "audio/header.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "audio/flac_encode_testing.h"
#include "audio/wav_build_testing.h"
#include "base/testing/temp_tree.h"

namespace vorn::audio {
namespace {

using namespace fixture;

// A source over bytes in memory that counts what is read from it.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const Bytes& bytes) : inner_(bytes) {}
  uint64_t Size() const override { return inner_.Size(); }
  std::optional<Error> ReadAt(uint64_t pos, std::span<uint8_t> out) override {
    // Counts the bytes asked for before the read is tried, so a failed read counts too and a range
    // read twice counts twice.
    read_ += out.size();
    return inner_.ReadAt(pos, out);
  }
  uint64_t read() const { return read_; }

 private:
  SpanSource inner_;
  uint64_t read_ = 0;
};

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// caller reads them back. Opening truncates, which lets a test reuse one name for file after file.
void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The probe of a file must agree with the decoder on that same file: the
// same error text when the decoder fails for want of a usable header, and
// otherwise the layout and the number of frames decoded.
void expectAgreesWithDecoder(const Bytes& file, const std::string& path) {
  testdir::TempTree dir;
  const std::string full = dir.path(path);
  writeFile(full, file);
  const Result<Header> h = ReadHeader(full);
  // The decoder gets the full path as its name, because both messages start with that name and are
  // compared whole.
  const auto [d, err] = DecodeBytes(file, full);
  // A salvaged file has an error and Truncated together, and the probe accepts such a file, so it
  // goes on to the field comparison below. Only an error without Truncated demands that the probe
  // fail.
  if (err && !d.Truncated) {
    ASSERT_FALSE(h) << "the decoder failed with " << err->Message();
    EXPECT_EQ(h.error().Message(), err->Message());
    return;
  }
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->rate, d.Rate);
  EXPECT_EQ(h->channels, d.Channels);
  // The decoder makes one mono sample per frame, so the sample count is the frame count whatever
  // the number of channels.
  EXPECT_EQ(h->frames, static_cast<int64_t>(d.Samples.size()));
  EXPECT_EQ(h->truncated, d.Truncated);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ReadHeader, ReadsTheLayoutOfAWAVFile) {
  // frames follows from the bytes present and declaredFrames from the size field, both divided by
  // the frame size and rounded down. The placeholder row has 4-byte frames: 9 bytes present give 2
  // frames, and 0xFFFFFFFF / 4 gives 1073741823. In the row cut short, 12 bytes present give 6
  // frames and the declared 2000 give 1000.
  struct Case {
    const char* name;
    Bytes file;
    int rate, channels, bits;
    bool floatSamples;
    int64_t frames, declaredFrames;
    bool truncated, sizeUnknown;
  };
  const Bytes six = int16s({1, 2, 3, 4, 5, 6});
  const std::vector<Case> cases = {
      {"16-bit mono", Wav().fmt(1, 1, 16000, 16).data(six).bytes(), 16000, 1, 16, false, 6, 6,
       false, false},
      {"16-bit stereo, odd byte left over", Wav().fmt(1, 2, 48000, 16).data(Bytes(13, 0)).bytes(),
       48000, 2, 16, false, 3, 3, false, false},
      {"data before fmt, a LIST between",
       Wav().data(six).chunk("LIST", Bytes(5, 'x')).fmt(1, 1, 8000, 16).bytes(), 8000, 1, 16, false,
       6, 6, false, false},
      {"24-bit extensible", Wav().fmtExtensible(1, 3, 96000, 24).data(Bytes(18, 0)).bytes(), 96000,
       3, 24, false, 2, 2, false, false},
      {"float", Wav().fmt(3, 1, 44100, 32).data(Bytes(8, 0)).bytes(), 44100, 1, 32, true, 2, 2,
       false, false},
      {"data cut short", Wav().fmt(1, 1, 22050, 16).data(six, 2000).bytes(), 22050, 1, 16, false, 6,
       1000, true, false},
      {"placeholder size", Wav().fmt(1, 2, 32000, 16).data(Bytes(9, 0), 0xFFFFFFFF).bytes(), 32000,
       2, 16, false, 2, 1073741823, true, true},
      // A writer that never filled the size in: the frames to the end of the
      // file are decoded, and the file is salvaged.
      {"size 0 with bytes after it", Wav().fmt(1, 1, 24000, 16).data({}, 0).raw(six).bytes(), 24000,
       1, 16, false, 6, 0, true, true},
      {"an empty data chunk at the end", Wav().fmt(1, 1, 11025, 16).data({}).bytes(), 11025, 1, 16,
       false, 0, 0, false, false},
  };
  testdir::TempTree dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.path("a.wav"), c.file);
    const Result<Header> h = ReadHeader(dir.path("a.wav"));
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->container, Container::WAV);
    EXPECT_EQ(h->rate, c.rate);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->bits, c.bits);
    EXPECT_EQ(h->floatSamples, c.floatSamples);
    EXPECT_EQ(h->frames, c.frames);
    EXPECT_EQ(h->declaredFrames, c.declaredFrames);
    EXPECT_EQ(h->truncated, c.truncated);
    EXPECT_EQ(h->sizeUnknown, c.sizeUnknown);
    expectAgreesWithDecoder(c.file, "b.wav");
  }
}

TEST(ReadHeader, FailsAsTheDecoderDoes) {
  const Bytes two = int16s({1, 2});
  // The tag tests look only at bytes that exist: the empty file matches no tag, while four bytes
  // are enough for BW64 or fLaC to pick their own branch. A LIST chunk that claims 100 bytes with
  // fewer left in the file is an error, unlike a data chunk cut short. The last row has a short
  // data chunk too, but its 8-bit format makes it fail outright instead of being salvaged.
  const std::vector<Bytes> files = {
      {},
      text("RIF"),
      text("RIFF\x10\0\0\0WAV"),
      text("RIFF\x10\0\0\0AVI LIST"),
      text("RF64\xff\xff\xff\xffWAVEds64"),
      text("BW64"),
      text("OggS\0\0\0\0\0\0\0\0"),
      text("fLaC"),
      text("fLaC\x80\0\0\x22"),
      Wav().bytes(),
      Wav().data(two).bytes(),
      Wav().fmt(1, 1, 8000, 16).bytes(),
      Wav().fmt(1, 1, 8000, 16).raw({'d', 'a', 't', 'a', 0xFF, 0xFF, 0xFF}).bytes(),
      Wav().chunk("fmt ", Bytes(14, 1)).fmt(1, 1, 8000, 16).data(two).bytes(),
      Wav().fmtExtensible(1, 1, 8000, 16, 39).data(two).bytes(),
      Wav().fmt(1, 0, 8000, 16).data(two).bytes(),
      Wav().fmt(1, 2, 0, 16).data(two).bytes(),
      Wav().fmt(1, 1, 8000, 8).data(two).bytes(),
      Wav().fmt(3, 1, 8000, 64).data(Bytes(16, 0)).bytes(),
      Wav().fmt(6, 1, 8000, 16).data(two).bytes(),
      Wav().fmt(1, 1, 8000, 16).chunk("LIST", Bytes(20, 'x'), 100).data(two).bytes(),
      Wav().chunk("junk", Bytes(4, 0), 0xFFFFFFFF).fmt(1, 1, 8000, 16).data(two).bytes(),
      Wav().data(two, 0xFFFFFFFF).fmt(1, 1, 8000, 16).raw(Bytes(9, 1)).bytes(),
      Wav().fmt(1, 1, 8000, 8).data(two, 1000).bytes(),
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    // Each of these fails to decode; the probe must fail with the same text.
    const auto [d, err] = DecodeBytes(files[i], "x");
    ASSERT_TRUE(err);
    // If a row were salvaged, expectAgreesWithDecoder would take its success path and the row
    // would no longer test a failure.
    ASSERT_FALSE(d.Truncated);
    expectAgreesWithDecoder(files[i], "c d.wav");
  }
}

// Samples that jump by 7919 and wrap within a quarter of the full range, centred on zero. For 16
// bits span is 16384 and the values lie in -8192 to 8191: i = 1 gives 7919 - 8192 = -273, and i =
// 3 gives 23757 % 16384 - 8192 = -819. bits must be at least 2 for the shift.
std::vector<int32_t> ramp(size_t frames, unsigned channels, unsigned bits) {
  std::vector<int32_t> s(frames * channels);
  const int32_t span = int32_t{1} << (bits - 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int32_t>((i * 7919) % span) - span / 2;
  return s;
}

TEST(ReadHeader, ReadsTheStreamInformationOfAFLACFile) {
  struct Case {
    unsigned channels, bits, rate;
    bool completeHeader;
  };
  const std::vector<Case> cases = {
      {1, 16, 48000, true}, {2, 24, 96000, true}, {3, 16, 8000, true}, {1, 16, 16000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.bits << " bits " << c.rate);
    const size_t frames = 100000;
    const Bytes file = EncodeFLAC(ramp(frames, c.channels, c.bits), c.channels, c.bits, c.rate,
                                  FLACOptions{.completeHeader = c.completeHeader});
    CountingSource src(file);
    const Result<Header> h = ProbeHeader(src, "a.flac");
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->container, Container::FLAC);
    EXPECT_EQ(h->rate, static_cast<int>(c.rate));
    EXPECT_EQ(h->channels, static_cast<int>(c.channels));
    EXPECT_EQ(h->bits, static_cast<int>(c.bits));
    EXPECT_FALSE(h->floatSamples);
    EXPECT_FALSE(h->truncated);
    if (c.completeHeader) {
      EXPECT_EQ(h->frames, static_cast<int64_t>(frames));
      EXPECT_EQ(h->declaredFrames, static_cast<int64_t>(frames));
      EXPECT_FALSE(h->sizeUnknown);
      // Only a stated total can be compared with the decoder: with none, the probe leaves frames
      // at 0 while the decoder counts the samples it finds.
      expectAgreesWithDecoder(file, "b.flac");
    } else {
      EXPECT_EQ(h->declaredFrames, -1);
      EXPECT_TRUE(h->sizeUnknown);
    }
    // The metadata and at most one of the decoder's 8 KiB reads beyond it.
    ASSERT_GT(file.size(), 64u << 10);
    // The file is over 64 KiB, so this bound is less than a quarter of it and a probe that ran on
    // through the audio would break it.
    EXPECT_LE(src.read(), 16u << 10);
  }
}

TEST(ReadHeader, AFLACFileCutInsideItsMetadataFailsAsTheDecoderDoes) {
  const Bytes file = EncodeFLAC(ramp(4000, 1, 16), 1, 16, 16000);
  // Every cut inside the metadata (STREAMINFO and the encoder's comment
  // block lie in the first hundred bytes or so).
  int failures = 0;
  // Starting at 4 keeps the fLaC tag whole, so that the FLAC branch is taken and not the refusal
  // of an unknown container.
  for (size_t cut = 4; cut < 120 && cut < file.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    CountingSource src(part);
    const Result<Header> h = ProbeHeader(src, "a.flac");
    const auto [d, err] = DecodeBytes(part, "a.flac");
    ASSERT_TRUE(err);  // a cut stream never decodes
    // A cut beyond what the probe needs can still yield a header, although the decoder then fails
    // for want of samples. The texts are therefore compared only when the probe fails too.
    if (!h) {
      // The tag, the 4-byte block header and the 34-byte STREAMINFO body end at byte 42, so the 38
      // cuts from 4 to 41 fall short of it.
      ++failures;
      EXPECT_EQ(h.error().Message(), err->Message());
    }
  }
  // The first cuts all land inside STREAMINFO, which the probe must notice.
  EXPECT_GT(failures, 30);
}

TEST(ReadHeader, LooksAtAFewBytesOfALargeFile) {
  // A long LIST chunk before the format, a long data body: the walk steps
  // over both without reading them.
  Bytes wav =
      Wav().chunk("LIST", Bytes(1 << 20, 'x')).fmt(1, 1, 8000, 16).data(Bytes(1 << 20, 0)).bytes();
  CountingSource wavSrc(wav);
  ASSERT_TRUE(ProbeHeader(wavSrc, "a.wav"));
  // The budget is 76 bytes: 12 for the container test, 8 for each of the three chunk headers and
  // 40 for the format chunk. Reading either 1 MiB body would exceed it at once.
  EXPECT_LE(wavSrc.read(), 12u + 3 * 8 + 40);

  Bytes junk(1 << 20, 0x5A);
  CountingSource junkSrc(junk);
  const Result<Header> h = ProbeHeader(junkSrc, "junk.wav");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "junk.wav: not a WAV or FLAC file");
  // Exactly the container test: once no tag matches, nothing more may be read.
  EXPECT_LE(junkSrc.read(), 12u);
}

TEST(ReadHeader, AHugeSparseJunkFileIsRefusedAtOnce) {
  testdir::TempTree dir;
  const std::string path = dir.path("big.wav");
  writeFile(path, text("not audio at all"));
  // 64 GiB of holes: reading it whole would take minutes and the memory
  // would not hold it.
  std::filesystem::resize_file(path, uint64_t{64} << 30);
  const Result<Header> h = ReadHeader(path);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), path + ": not a WAV or FLAC file");
}

TEST(ReadHeader, RefusesWhatIsNotARegularFile) {
  testdir::TempTree dir;
  dir.dir("d.wav");
  const Result<Header> asDir = ReadHeader(dir.path("d.wav"));
  ASSERT_FALSE(asDir);
  // Errors from opening the file already name it, so ReadHeader returns them as they are and the
  // path appears once.
  EXPECT_EQ(asDir.error().Message(), "read " + dir.path("d.wav") + ": is a directory");

  const Result<Header> missing = ReadHeader(dir.path("none.wav"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.path("none.wav") + ": no such file or directory");

  // The device exists, so it is refused with a read error about its type and not with an open
  // error like the missing file.
  const Result<Header> fifo = ReadHeader("/dev/null");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message(), "read /dev/null: not a regular file");
}

}  // namespace
}  // namespace vorn::audio
