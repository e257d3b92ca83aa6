/*
 * Runs one recording through the whole-file chain and the block chain and requires the same
 * outcome from both, down to the bits of the window scores. The recordings are synthesised in
 * memory, encoded as WAV or FLAC and handed over as jobs, so the whole-file run is the reference
 * for each block size. Further tests pin where an early refusal ends a file, using a temporary
 * folder where an annotation file has to exist or be writable. The last one bounds the memory
 * estimate for long files. A single model, loaded on first use, serves all the tests.
 */
#include "chain/chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/flac_encode_testing.h"
#include "audio/header.h"
#include "audio/wav_build_testing.h"
#include "base/sys.h"
#include "base/testing/temp_tree.h"
#include "dotdata/dotdata.h"
#include "model/model.h"

namespace vorn::chain {
namespace {

using audio::fixture::Bytes;
using audio::fixture::Wav;

// Loads the model once, on the first call, and hands out the same const object afterwards. A
// failed load aborts the program, since no test here can run without a model.
const model::Model& embedded() {
  static const std::unique_ptr<const model::Model> m = [] {
    auto loaded = model::loadEmbedded();
    if (!loaded) Abort(loaded.error().Message());
    return std::move(*loaded);
  }();
  return *m;
}

// Whistles rising and falling between 1.5 and 3 kHz over a noise floor, so
// that windows score across the whole range.
std::vector<int32_t> recording(int64_t frames, int64_t rate, int channels, int bits) {
  // Interleaved: channel c of frame i is at i * channels + c.
  std::vector<int32_t> s(static_cast<size_t>(frames * channels));
  // The largest sample value, 32767 for 16 bits. Whistle and noise together stay below 0.6 + 0.025
  // of it, so the cast to int32_t cannot overflow, even at 32 bits.
  const double top = std::ldexp(1.0, bits - 1) - 1;
  // A fixed seed, so each run of the tests gets the same samples.
  uint32_t noise = 17;
  double phase = 0;
  for (int64_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(rate);
    const double hz = 2200 + 700 * std::sin(2 * std::numbers::pi * 0.4 * t);
    // The phase is summed step by step because the frequency changes; sin(2 * pi * hz * t) would
    // sweep far outside the intended range as t grows.
    phase += 2 * std::numbers::pi * hz / static_cast<double>(rate);
    // Three seconds of whistle, then four of noise alone, so a file of more than a few seconds has
    // both calls and gaps.
    const double gate = std::fmod(t, 7.0) < 3.0 ? 0.6 : 0.0;
    for (int c = 0; c < channels; ++c) {
      // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The low 8 bits, the
      // least random ones, are dropped below, leaving a value from -0.025 up to 0.025.
      noise = noise * 1103515245 + 12345;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
      // Each channel is shifted by one radian and draws its own noise, so mixing up or dropping
      // channels changes the result.
      s[static_cast<size_t>(i * channels + c)] =
          static_cast<int32_t>(std::lround((gate * std::sin(phase + c) + n) * top));
    }
  }
  return s;
}

// Encodes the samples as PCM (format 1) or 32-bit float (format 3). For PCM, bits has to be a
// multiple of 8 and at least 16, because 8-bit WAV samples are unsigned.
Bytes wavOf(const std::vector<int32_t>& s, int rate, int channels, int bits, bool asFloat) {
  Bytes body;
  // Maps full scale to -1..1: at 16 bits, -32768 becomes -1.0 and 16384 becomes 0.5.
  const double scale = std::ldexp(1.0, -(bits - 1));
  for (const int32_t v : s) {
    if (asFloat) {
      const float f = static_cast<float>(v * scale);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      for (int k = 0; k < 4; ++k) body.push_back(static_cast<uint8_t>(u >> (8 * k)));
    } else {
      // Low byte first, as WAV wants it. At 24 bits the three low bytes of the two's complement
      // value are kept: -2 gives FE FF FF.
      for (int k = 0; k < bits / 8; ++k) body.push_back(static_cast<uint8_t>(v >> (8 * k)));
    }
  }
  return Wav()
      .fmt(asFloat ? 3 : 1, static_cast<uint16_t>(channels), static_cast<uint32_t>(rate),
           static_cast<uint16_t>(asFloat ? 32 : bits))
      .data(body)
      .bytes();
}

// Stricter than comparing with ==: 0.0 and -0.0 differ here, and a NaN equals one of the same
// bits. Empty vectors are settled before memcmp, as their data() may be null.
bool sameBits(const std::vector<model::Triple>& a, const std::vector<model::Triple>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(model::Triple)) == 0);
}

// Leaves source null, so the chain takes the bytes from data. A job cannot be copied, because it
// owns its source, and the chains take it by value, so each run needs a fresh one.
job jobOf(const std::string& path, const Bytes& file) {
  job j;
  j.path = path;
  j.data.assign(file.begin(), file.end());
  return j;
}

// Errors are compared by message, with no error counting as an empty one. Times and scores must
// match exactly, without a tolerance. The refusal is not compared, so tests that expect one check
// it themselves.
void expectSame(const Analysis& got, const Analysis& want) {
  EXPECT_EQ(got.r.err ? got.r.err->Message() : "", want.r.err ? want.r.err->Message() : "");
  EXPECT_EQ(got.r.truncated, want.r.truncated);
  EXPECT_EQ(got.r.duration, want.r.duration);
  EXPECT_EQ(got.r.rate, want.r.rate);
  EXPECT_EQ(got.starts, want.starts);
  EXPECT_TRUE(sameBits(got.probs, want.probs)) << got.probs.size() << " " << want.probs.size();
  // Ends this function on a mismatch, since the loop below indexes both lists by the same i; the
  // calling test goes on to its next case.
  ASSERT_EQ(got.r.calls.size(), want.r.calls.size());
  for (size_t i = 0; i < got.r.calls.size(); ++i) {
    EXPECT_EQ(got.r.calls[i].Start, want.r.calls[i].Start);
    EXPECT_EQ(got.r.calls[i].End, want.r.calls[i].End);
    EXPECT_EQ(got.r.calls[i].Segments, want.r.calls[i].Segments);
  }
  EXPECT_EQ(got.r.labels, want.r.labels);
}

TEST(Process, BlocksGiveTheWholeFileResultAtEveryRateAndFormat) {
  struct Case {
    int rate, channels, bits;
    bool flac, asFloat;
    double seconds;
  };
  // The short cases matter as much as the long ones: 0.0001 s at 48000 Hz is 4.8, cut to 4 frames,
  // and 0 s is a WAV with an empty data chunk.
  const std::vector<Case> cases = {
      {8000, 1, 16, false, false, 41},      {11025, 2, 16, false, false, 23},
      {16000, 1, 16, false, false, 61},     {22050, 1, 24, false, false, 17},
      {24000, 3, 32, false, false, 13},     {32000, 2, 16, false, true, 12},
      {44100, 2, 16, true, false, 21},      {48000, 1, 24, true, false, 16},
      {96000, 1, 16, false, false, 9},      {16000, 1, 16, true, false, 0.3},
      {48000, 2, 16, false, false, 0.0001}, {8000, 1, 16, false, false, 0},
  };
  // Blocks far smaller than the defaults put their seams everywhere.
  // Some with the network on its own thread beside the decode.
  const std::vector<BlockSizes> sizes = {{},
                                         {1000, 5000},
                                         {4096, 20000, 1, true},
                                         {77777, 40001, 3, true},
                                         {1 << 14, 1 << 21, 2, false}};
  for (const Case& c : cases) {
    const auto frames = static_cast<int64_t>(c.seconds * c.rate);
    const std::vector<int32_t> s = recording(frames, c.rate, c.channels, c.bits);
    const Bytes file = c.flac ? audio::fixture::EncodeFLAC(s, static_cast<unsigned>(c.channels),
                                                           static_cast<unsigned>(c.bits),
                                                           static_cast<unsigned>(c.rate))
                              : wavOf(s, c.rate, c.channels, c.bits, c.asFloat);
    const Analysis whole = analyseWhole(jobOf("a.wav", file), embedded());
    // Without this, two chains failing with the same message would pass as agreeing.
    ASSERT_FALSE(whole.r.err) << whole.r.err->Message();
    // The default sizes hold even the longest case, 976000 frames, in a single block of 1048576,
    // so seams come only from the other sizes. The last size cuts the decode alone: 61 s is 488000
    // samples at 8000 Hz, against a spectrogram block of 2097152.
    for (const BlockSizes& b : sizes) {
      SCOPED_TRACE(testing::Message()
                   << c.rate << " Hz, " << c.channels << " ch, " << c.bits << " bits"
                   << (c.flac ? " FLAC" : "") << ", " << c.seconds << " s, blocks "
                   << b.decodeFrames << "/" << b.featureSamples);
      expectSame(analyseBlocks(jobOf("a.wav", file), embedded(), {}, b), whole);
    }
  }
}

TEST(Process, BlocksGiveTheWholeFileFailuresAndSalvage) {
  const std::vector<int32_t> s = recording(16000 * 12, 16000, 1, 16);
  Bytes cut = wavOf(s, 16000, 1, 16, false);
  cut.resize(cut.size() * 2 / 3);  // the data chunk now claims more than is there
  Bytes flac = audio::fixture::EncodeFLAC(s, 1, 16, 16000);
  Bytes flacCut(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() / 2));
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"salvaged", cut},
      {"FLAC cut short", flacCut},
      {"unsupported rate", wavOf(recording(12000, 12000, 1, 16), 12000, 1, 16, false)},
      {"not audio", Bytes(100, 'x')},
  };
  testdir::TempTree dir;  // a folder the annotation file could be written in
  // No recording is written there: the bytes come from the job, and the path only tells CheckRerun
  // where the annotation file would go.
  const std::string path = dir.path("x.wav");
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const Analysis whole = analyseWhole(jobOf(path, file), embedded(), CheckRerun(embedded()));
    // Makes sure each file really meets a failure or a salvage; otherwise the comparison would
    // show nothing about them.
    ASSERT_TRUE(whole.r.err || whole.r.truncated);
    ASSERT_FALSE(whole.r.refusal) << whole.r.refusal->Message();
    expectSame(analyseBlocks(jobOf(path, file), embedded(), CheckRerun(embedded()), {2000, 9000}),
               whole);
  }
}

TEST(Process, AFinishedFileIsRefusedBeforeItsSamplesAreRead) {
  testdir::TempTree dir;
  const Bytes file = wavOf(recording(16000 * 20, 16000, 1, 16), 16000, 1, 16, false);
  dir.file("a.wav", std::string(file.begin(), file.end()));
  // An annotation file that already holds this detector's labels.
  dir.file("a.wav.data",
           "[{\"Operator\": \"x\", \"Reviewer\": null, \"Duration\": 20.0}, [1.0, 6.0, 0, 0, "
           "[{\"species\": \"Kiwi\", \"certainty\": 90, \"filter\": \"" +
               embedded().Filter() + "\"}]]]\n");
  const Analysis whole =
      analyseWhole(jobOf(dir.path("a.wav"), file), embedded(), CheckRerun(embedded()));
  ASSERT_TRUE(whole.r.refusal) << (whole.r.err ? whole.r.err->Message() : "no error");
  const Analysis blocks =
      analyseBlocks(jobOf(dir.path("a.wav"), file), embedded(), CheckRerun(embedded()), {});
  ASSERT_TRUE(blocks.r.refusal);
  EXPECT_EQ(blocks.r.refusal->Message(), whole.r.refusal->Message());
  // The duration comes from the container's header, so it is reported although no sample was
  // processed.
  EXPECT_EQ(blocks.r.duration, whole.r.duration);
  EXPECT_TRUE(blocks.probs.empty());
}

TEST(Process, AFileWhoseAnnotationFileCannotBeWrittenFailsBeforeDetection) {
  // The folder it would go in is not there (as good as one vorn may not
  // write: no permission, a read-only file system).
  testdir::TempTree dir;
  const Bytes file = wavOf(recording(16000 * 20, 16000, 1, 16), 16000, 1, 16, false);
  const std::string path = dir.path("gone") + "/a.wav";
  for (const bool blocks : {false, true}) {
    SCOPED_TRACE(blocks ? "blocks" : "whole");
    const Analysis a =
        blocks ? analyseBlocks(jobOf(path, file), embedded(), CheckRerun(embedded()), {})
               : analyseWhole(jobOf(path, file), embedded(), CheckRerun(embedded()));
    ASSERT_TRUE(a.r.refusal) << (a.r.err ? a.r.err->Message() : "no refusal");
    EXPECT_EQ(a.r.refusal->Message(),
              "cannot write its annotation file beside it: no such file or directory");
    // Callers can tell the two refusals apart: this file is not finished, it just cannot be
    // annotated.
    EXPECT_FALSE(a.r.refusal->Is(dotdata::ErrAlreadyDone));
    EXPECT_TRUE(a.probs.empty());  // not scored
    EXPECT_EQ(a.r.duration, 20);
  }
}

TEST(Process, TheEarlyStepComesAfterTheRateCheckAndOnlyWhenGiven) {
  testdir::TempTree dir;
  const Bytes good = wavOf(recording(16000 * 12, 16000, 1, 16), 16000, 1, 16, false);
  const Bytes badRate = wavOf(recording(12000, 12000, 1, 16), 12000, 1, 16, false);
  dir.file("a.wav", std::string(good.begin(), good.end()));
  // An annotation file that already holds this detector's labels.
  dir.file("a.wav.data",
           "[{\"Operator\": \"x\", \"Reviewer\": null, \"Duration\": 12.0}, [1.0, 6.0, 0, 0, "
           "[{\"species\": \"Kiwi\", \"certainty\": 90, \"filter\": \"" +
               embedded().Filter() + "\"}]]]\n");
  std::vector<std::string> asked;
  // Refuses every file and notes the path it was asked about, so the test sees both whether and
  // how often the step ran. It holds asked by reference.
  const EarlyRefusal refuseAll = [&](const std::string& path) -> std::optional<Error> {
    asked.push_back(path);
    return Error("refused early");
  };
  using Chain = std::function<Analysis(job, const EarlyRefusal&)>;
  const std::vector<std::pair<std::string, Chain>> chains = {
      {"whole",
       [](job j, const EarlyRefusal& e) { return analyseWhole(std::move(j), embedded(), e); }},
      {"blocks",
       [](job j, const EarlyRefusal& e) {
         return analyseBlocks(std::move(j), embedded(), e, {2000, 9000});
       }},
  };
  // The name analyse hides the namespace's function of that name, so the calls below go to the
  // chain under test.
  for (const auto& [name, analyse] : chains) {
    SCOPED_TRACE(name);
    asked.clear();
    // A rate the front end refuses fails the file without asking the step.
    const Analysis rate = analyse(jobOf("d/x.wav", badRate), refuseAll);
    ASSERT_TRUE(rate.r.err);
    EXPECT_FALSE(rate.r.refusal);
    EXPECT_TRUE(asked.empty());
    // A usable file is asked about once, by its path, and ends at the refusal.
    const Analysis refused = analyse(jobOf("d/y.wav", good), refuseAll);
    EXPECT_FALSE(refused.r.err);
    ASSERT_TRUE(refused.r.refusal);
    EXPECT_EQ(refused.r.refusal->Message(), "refused early");
    EXPECT_EQ(asked, std::vector<std::string>{"d/y.wav"});
    EXPECT_TRUE(refused.probs.empty());
    EXPECT_TRUE(refused.r.calls.empty());
    // Without the step, a finished file is detected like any other.
    const Analysis again = analyse(jobOf(dir.path("a.wav"), good), {});
    // The path has a finished annotation file beside it, but an empty EarlyRefusal means nobody
    // looks at it.
    EXPECT_FALSE(again.r.err);
    EXPECT_FALSE(again.r.refusal);
    EXPECT_EQ(again.probs.size(), again.starts.size());
    // Rules out the equality above holding merely as 0 == 0.
    EXPECT_FALSE(again.probs.empty());
  }
}

TEST(ProcessingCost, BoundedWhateverTheLength) {
  audio::Header h;
  h.container = audio::Container::WAV;
  h.rate = 48000;
  h.channels = 1;
  h.bits = 16;
  // Sets h.frames on the shared header and reads its other fields as they are at the call. The
  // file size is two bytes per frame, for 16-bit mono.
  const auto cost = [&](int64_t seconds) {
    h.frames = int64_t{48000} * seconds;
    return ProcessingCost(h, embedded(), h.frames * 2, {});
  };
  const int64_t seconds = cost(10), hour = cost(3600), fourHours = cost(4 * 3600);
  // Past a block, only the window scores grow: a few per cent for four
  // times the audio.
  EXPECT_GT(hour, 8 << 20);
  EXPECT_LT(fourHours, hour + hour / 20);
  // The samples alone would take 1382400000 bytes for four hours.
  EXPECT_LT(fourHours, int64_t{100} << 20);
  // A file shorter than a block costs what its length needs.
  EXPECT_LT(seconds, hour / 2);
  // The whole-file cost that a FLAC file's unknown length is taken from.
  h.container = audio::Container::FLAC;
  h.sizeUnknown = true;
  h.frames = 0;
  // Both calls see a header with zero frames and differ only in the file size, 102400 bytes
  // against 0, so the estimate has to follow the bytes when the length is unknown.
  EXPECT_GT(ProcessingCost(h, embedded(), 100 << 10, {}), cost(0));
}

}  // namespace
}  // namespace vorn::chain
