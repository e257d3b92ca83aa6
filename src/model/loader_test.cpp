/*
 * Checks LoadCNN against model files built in memory: what a good file turns into, and the exact
 * message a damaged one gives. The cases start from the same small random model, which is changed
 * as a ModelFile before it becomes bytes, or cut and patched as raw bytes afterwards. The bytes
 * then go through a string stream into the loader, and the result is either read through CNN's
 * accessors or reduced to one string for comparison. Because messages are compared in full, the
 * tests also fix which check comes first when a file is wrong in several ways.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "model/cnn.h"
#include "model/testing/model_writer.h"

namespace vorn::model {
namespace {

using testing::Bytes;
using testing::Frame;
using testing::ModelFile;
using testing::Tensor;

// A small model: two layers, tpool 4, fF 56, fold 168, hidden 4.
ModelFile small() { return testing::RandomModel({{2, 3}, {{2, 2}, {2, 1}}, 4, 112}, 7); }

Result<CNN> load(const std::string& bytes) {
  std::istringstream in(bytes);
  return LoadCNN(in);
}

// Gives "loaded" on success, so a file that was meant to fail shows up as a plain string mismatch
// and error() is not called on a result that holds a model.
std::string loadErr(const std::string& bytes) {
  const Result<CNN> m = load(bytes);
  return m ? "loaded" : m.error().Message();
}

// Works on a fresh small() per call, so changes do not leak from one case into the next. The
// change happens before Bytes runs, so the header text is produced from the edited fields.
std::string mutated(const std::function<void(ModelFile&)>& change) {
  ModelFile m = small();
  change(m);
  return Bytes(m);
}

// Returns the first tensor of that name, by reference into m, so an edit through it reaches the
// file. The throw makes a misspelled name fail loudly; otherwise a case could pass an unchanged
// model to the loader. The reference lasts only while m.tensors is not resized.
Tensor& tensor(ModelFile& m, std::string_view name) {
  for (Tensor& t : m.tensors) {
    if (t.name == name) return t;
  }
  throw std::runtime_error("no tensor");
}

TEST(Loader, LoadsAndDerivesTheArchitecture) {
  const ModelFile f = small();
  const Result<CNN> m = load(Bytes(f));
  ASSERT_TRUE(m) << m.error().Message();
  // These values are derived from the layers: the time pools give 2 * 2 = 4, the frequency pools 2
  // * 1 reduce 112 bins to 56, and 56 bins times 3 output channels fold to 168.
  EXPECT_EQ(m->TPool(), 4);
  EXPECT_EQ(m->COut(), 3);
  EXPECT_EQ(m->FF(), 56);
  EXPECT_EQ(m->Fold(), 168);
  // Has to be an ASSERT: the lines below index layer 1, which must exist.
  ASSERT_EQ(m->Layers().size(), 2u);
  EXPECT_EQ(m->Layers()[1].in, 2);
  EXPECT_EQ(m->Layers()[1].out, 3);
  EXPECT_EQ(m->Layers()[1].timePool, 2);
  EXPECT_EQ(m->Layers()[1].freqPool, 1);
  // The cast only satisfies tensor(), which takes a mutable file; the values are just compared
  // here.
  EXPECT_EQ(m->Layers()[1].w, tensor(const_cast<ModelFile&>(f), "conv1.w").values);
  EXPECT_EQ(m->DenseW(), tensor(const_cast<ModelFile&>(f), "dense.w").values);
  EXPECT_EQ(m->HeadB(), tensor(const_cast<ModelFile&>(f), "head.b").values);
  EXPECT_EQ(m->Filter(), "test-filter");
  EXPECT_EQ(m->Name(), "random test model");
  EXPECT_FALSE(m->Dummy());
  EXPECT_TRUE(m->HasCallHead());
  EXPECT_EQ(m->Spec().Hop, 125);
  EXPECT_EQ(m->Rules().NotKiwiBelow, 0.66);
}

TEST(Loader, RulesAndCallHead) {
  const auto rulesOf = [](const std::function<void(ModelFile&)>& change) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and this
    // lambda returns Rules. On failure the caller gets all-zero rules, which then fail its
    // comparisons as well.
    const Result<CNN> m = load(mutated(change));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? m->Rules() : Rules{};
  };
  const Rules defaults = rulesOf([](ModelFile& m) { m.header.erase("rules"); });
  EXPECT_EQ(defaults.DetectorThreshold, 0.5);
  EXPECT_EQ(defaults.GapMultiplier, 3);
  EXPECT_EQ(defaults.MinDetections, 1);
  EXPECT_EQ(defaults.TopK, 2);
  EXPECT_EQ(defaults.NotKiwiBelow, 0.947);
  EXPECT_EQ(defaults.DuetAtLeast, 0.9);
  // A null entry counts as absent and gives the full defaults, not zeros.
  EXPECT_EQ(rulesOf([](ModelFile& m) { m.header["rules"] = nullptr; }).NotKiwiBelow, 0.947);
  // A rules object replaces the defaults as a whole: fields it leaves out become 0 instead of
  // falling back, so TopK is 0 here and not 2.
  const Rules only = rulesOf([](ModelFile& m) {
    m.header["rules"] = {{"detector_threshold", 0.7}};
  });
  EXPECT_EQ(only.DetectorThreshold, 0.7);
  EXPECT_EQ(only.GapMultiplier, 0);
  EXPECT_EQ(only.TopK, 0);
  EXPECT_EQ(only.DuetAtLeast, 0);

  // A null call head is a valid model without one, unlike a head with missing parts, which
  // Messages expects to be refused.
  const Result<CNN> noHead = load(mutated([](ModelFile& m) { m.header["call_head"] = nullptr; }));
  ASSERT_TRUE(noHead);
  EXPECT_FALSE(noHead->HasCallHead());
}

TEST(Loader, Messages) {
  const auto header = [](const std::function<void(nlohmann::ordered_json&)>& change) {
    return mutated([&](ModelFile& m) { change(m.header); });
  };
  // Sets pools and tpool together so a case can make them agree or clash. Two time pools of 2^32
  // multiply to 2^64, which would wrap to 0 in 64 bits and match the claimed tpool of 0; that case
  // must still be refused.
  const auto pools = [&](nlohmann::ordered_json p, int64_t tpool) {
    return header([&](auto& h) {
      h["arch"]["pools"] = p;
      h["arch"]["tpool"] = tpool;
    });
  };
  const std::string good = Bytes(small());
  // Locates the end of the header: 7 bytes of magic and newline plus 4 bytes of length put its
  // text at offset 11, so 11 + headerLen - 1 cuts off just its last byte.
  const size_t headerLen = testing::HeaderText(small()).size();
  const struct {
    std::string bytes, message;
  } cases[] = {
      {"", "model: not a VORNW1 file"},
      {"VORNW1", "model: not a VORNW1 file"},
      {"VORNW2\n" + good.substr(7), "model: not a VORNW1 file"},
      {"VORNW1\n", "model: bad header length"},
      {"VORNW1\n\x01\x02", "model: bad header length"},
      {"VORNW1\n" + testing::le32(16777217) + "{}", "model: bad header length"},
      // The largest length passes its check; the source then ends.
      {"VORNW1\n" + testing::le32(16777216) + "{}", "model: short header: unexpected EOF"},
      {"VORNW1\n" + testing::le32(10), "model: short header: EOF"},
      {good.substr(0, 11 + headerLen - 1), "model: short header: unexpected EOF"},
      {"VORNW1\n" + testing::le32(0), "model: header: "},
      {Frame("{\"arch\":{\"hidden\":4.5}}", {}),
       "model: header: arch.hidden: 4.5 is not an integer"},
      {header([](auto& h) { h["spec"]["hop"] = 128; }), "features: Hop 128 must divide 20000"},
      {header([](auto& h) { h["spec"].erase("compress"); }), "features: unknown compress \"\""},
      {header([](auto& h) { h["arch"]["ch"] = nlohmann::json::array(); }),
       "model: inconsistent header"},
      {header([](auto& h) {
         // Three channel counts against two pool pairs.
         h["arch"]["ch"] = {2, 3, 4};
       }),
       "model: inconsistent header"},
      {header([](auto& h) { h["arch"]["off"] = 80; }), "model: inconsistent header"},
      {header([](auto& h) { h["arch"]["w"] = 640; }), "model: inconsistent header"},
      {header([](auto& h) { h["sd"] = 0; }), "model: inconsistent header"},
      // The features' band holds 113 bins (fmin 100 Hz), the network wants 112:
      // every file would abort the run in the forward pass.
      {header([](auto& h) { h["spec"]["fmin"] = 100; }), "model: arch.bins 112, features give 113"},
      {header([](auto& h) { h["spec"]["mel"] = 40; }), "model: arch.bins 112, features give 40"},
      {header([](auto& h) { h.erase("sd"); }), "model: inconsistent header"},
      {pools({{2, 0}, {2, 1}}, 4), "model: layer 0: frequency pool factor 0 is not positive"},
      {pools({{2, 2}, {2, -1}}, 4), "model: layer 1: frequency pool factor -1 is not positive"},
      {pools({{-2, 2}, {-2, 1}}, 4), "model: layer 0: time pool factor -2 is negative"},
      {pools({{2, 2}, {0, 1}}, 4), "model: tpool 4 inconsistent"},
      {pools({{2, 2}, {0, 1}}, 0), "model: time pool factors multiply to 0"},
      {pools({{2, 2}, {4, 1}}, 4), "model: tpool 4 inconsistent"},
      {pools({{3, 2}, {1, 1}}, 3), "model: tpool 3 inconsistent"},  // 160 is no multiple of 3
      {pools({{int64_t{1} << 32, 2}, {int64_t{1} << 32, 1}}, 0), "model: tpool 0 inconsistent"},
      // What the front end and the chunked forward pass cannot run exactly:
      // features at another rate than the resampler's 8000 Hz, an FFT longer
      // than a window, a time pool whose grid does not line up with the
      // chunks, and more context than the chunks' margins hold.
      {header([](auto& h) { h["spec"]["sample_rate"] = 16000; }),
       "model: spec.sample_rate 16000, the front end gives 8000"},
      {header([](auto& h) { h["spec"]["nfft"] = int64_t{1} << 36; }),
       "model: spec.nfft 68719476736 is longer than a window of 40000 samples"},
      {pools({{5, 2}, {1, 1}}, 5),
       "model: arch.tpool 5 does not divide the chunk margin of 16 frames"},
      {pools({{32, 2}, {1, 1}}, 32),
       "model: arch.tpool 32 does not divide the chunk margin of 16 frames"},
      {header([](auto& h) {
         // Without pooling, each 3x3 layer adds one frame of context on either side, so 17 layers
         // need 17.
         h["arch"]["ch"] = std::vector<int64_t>(17, 2);
         h["arch"]["pools"] = std::vector<std::vector<int64_t>>(17, {1, 1});
         h["arch"]["tpool"] = 1;
       }),
       "model: arch.ch and arch.pools need 17 frames of context, chunks give 16"},
      // Sixteen layers need exactly the margin: past that check, the
      // directory of the two-layer model is what is wrong.
      {header([](auto& h) {
         // 36 is a weight and a bias for each of 16 layers, plus two each for dense and head: 2 *
         // 16 + 4. The file still has 2 * 2 + 4 = 8.
         h["arch"]["ch"] = std::vector<int64_t>(16, 2);
         h["arch"]["pools"] = std::vector<std::vector<int64_t>>(16, {1, 1});
         h["arch"]["tpool"] = 1;
       }),
       "model: 8 tensors, want 36"},
      // Each layer wants a row of context at its own time resolution.
      {header([](auto& h) {
         // The layers see frames at strides 1, 2, 4, 8 and 16, as the time pools before them
         // multiply up, and 1 + 2 + 4 + 8 + 16 = 31. The tpool of 16 itself divides the margin, so
         // only the context is at fault.
         h["arch"]["ch"] = {2, 2, 2, 2, 3};
         h["arch"]["pools"] = {{2, 2}, {2, 1}, {2, 1}, {2, 1}, {1, 1}};
         h["arch"]["tpool"] = 16;
       }),
       "model: arch.ch and arch.pools need 31 frames of context, chunks give 16"},
      {mutated([](ModelFile& m) { m.tensors.pop_back(); }), "model: 7 tensors, want 8"},
      {mutated([](ModelFile& m) {
         // Swaps the first two extents of [2 1 3 3]. The count stays at 18 values, so only a
         // comparison of the shape itself can notice.
         tensor(m, "conv0.w").shape = {1, 2, 3, 3};
       }),
       "model: unexpected tensor conv0.w [1 2 3 3]"},
      {mutated([](ModelFile& m) {
         // Again the same number of values, 4, but one dimension too many.
         tensor(m, "dense.b").shape = {4, 1};
       }),
       "model: unexpected tensor dense.b [4 1]"},
      {mutated([](ModelFile& m) { tensor(m, "conv1.b").name = "conv2.b"; }),
       "model: unexpected tensor conv2.b [3]"},
      {mutated([](ModelFile& m) { tensor(m, "head.b").name = "head.w"; }),
       "model: unexpected tensor head.w [3]"},
      {mutated([](ModelFile& m) { tensor(m, "head.b") = tensor(m, "head.w"); }),
       "model: tensor head.w listed twice"},
      {mutated([](ModelFile& m) { tensor(m, "head.b").values.resize(2); }),
       "model: tensor head.b: unexpected EOF"},
      {mutated([](ModelFile& m) { tensor(m, "head.b").values.clear(); }),
       "model: tensor head.b: EOF"},
      {mutated([](ModelFile& m) { tensor(m, "conv1.w").values[5] = NAN; }),
       "model: tensor conv1.w: value 5 is not finite"},
      {mutated([](ModelFile& m) {
         tensor(m, "dense.w").values[0] = -std::numeric_limits<float>::infinity();
       }),
       "model: tensor dense.w: value 0 is not finite"},
      {mutated([](ModelFile& m) { m.header["call_head"]["female"].erase(0); }),
       "model: call_head inconsistent (want 9 weights per head)"},
      {mutated([](ModelFile& m) { m.header["call_head"].erase("male"); }),
       "model: call_head inconsistent (want 9 weights per head)"},
      {mutated([](ModelFile& m) { m.header["call_head"]["cut"] = 0; }),
       "model: call_head inconsistent (want 9 weights per head)"},
      {mutated([](ModelFile& m) { m.header["call_head"]["cut"] = 1; }),
       "model: call_head inconsistent (want 9 weights per head)"},
      {mutated([](ModelFile& m) { m.header["call_head"]["duet_at_least"] = 0; }),
       "model: call_head inconsistent (want 9 weights per head)"},
  };
  for (const auto& c : cases) {
    const std::string got = loadErr(c.bytes);
    // An expected message ending in ": " is matched as a prefix, which leaves the detail after it
    // open, as for the empty header.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.message)) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
  }
}

TEST(Loader, EndOfDataIsRecognisable) {
  // The tensors hold 768 floats, 3072 bytes, even before the header is counted, so 3000 bytes
  // always end too early.
  const Result<CNN> m = load(Bytes(small()).substr(0, 3000));
  ASSERT_FALSE(m);
  // Callers can test for the cause itself: it must survive the context that is put in front of the
  // message.
  EXPECT_TRUE(m.error().Is(ErrUnexpectedEOF)) << m.error().Message();
}

// Every prefix of a valid file fails with the message of the part it ends in.
TEST(Loader, TruncatedAnywhere) {
  const ModelFile f = small();
  const std::string bytes = Bytes(f);
  const size_t dataStart = 11 + testing::HeaderText(f).size();
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::string got = loadErr(bytes.substr(0, n));
    std::string want;
    if (n < 7) {
      want = "model: not a VORNW1 file";
    } else if (n < 11) {
      want = "model: bad header length";
    } else if (n < dataStart) {
      // "EOF" means that nothing of the part was there, "unexpected EOF" that it broke off midway.
      // At n = 11 the length is complete and no header byte follows.
      want = n == 11 ? "model: short header: EOF" : "model: short header: unexpected EOF";
    } else {
      // Walks the tensors in file order, 4 bytes per float with no gaps, to find the one that
      // holds offset n. For 18 floats starting at s, n = s gives EOF and s + 1 to s + 71 give
      // unexpected EOF.
      size_t end = dataStart;
      for (const Tensor& t : f.tensors) {
        const size_t start = end;
        end += 4 * t.values.size();
        if (n < end) {
          want = "model: tensor " + t.name + (n == start ? ": EOF" : ": unexpected EOF");
          break;
        }
      }
    }
    // ASSERT stops at the first wrong prefix instead of reporting thousands.
    ASSERT_EQ(got, want) << "prefix of " << n << " bytes";
  }
  EXPECT_EQ(loadErr(bytes), "loaded");
}

// Claims far beyond the source's size fail once the source ends, without
// allocating what they claim (the sanitizer build would report that).
TEST(Loader, HugeClaimsOnAShortSource) {
  const int64_t hidden = int64_t{1} << 28;  // dense.w claims 2^28 * 168 floats (180 GB)
  ModelFile m = small();
  m.header["arch"]["hidden"] = hidden;
  // The call head's 9 weights per head belong to hidden 4; left in, it could be what the loader
  // complains about.
  m.header.erase("call_head");
  // Header and directory must agree on the extent, or the shape would be refused before any data
  // is read.
  tensor(m, "dense.w").shape = {hidden, 168};
  EXPECT_EQ(loadErr(Bytes(m)), "model: tensor dense.w: unexpected EOF");

  // Extents whose product overflows, and negative extents, fit no model.
  m = small();
  // 2^62 * 168 is 21 * 2^65, which would wrap to 0 in 64 bits and make the tensor look empty.
  const int64_t big = int64_t{1} << 62;
  m.header["arch"]["hidden"] = big;
  m.header.erase("call_head");
  tensor(m, "dense.w").shape = {big, 168};
  EXPECT_EQ(loadErr(Bytes(m)), "model: unexpected tensor dense.w [4611686018427387904 168]");
  m = small();
  // Here too the header and the shape agree, so it is the negative extent itself that must be
  // refused.
  m.header["arch"]["ch"] = {-2, 3};
  tensor(m, "conv0.w").shape = {-2, 1, 3, 3};
  EXPECT_EQ(loadErr(Bytes(m)), "model: unexpected tensor conv0.w [-2 1 3 3]");
  m = small();
  m.header["arch"]["ch"] = {2, int64_t{1} << 62};
  m.header["arch"]["pools"] = {{2, 2}, {2, 1}};
  tensor(m, "conv1.w").shape = {int64_t{1} << 62, 2, 3, 3};
  EXPECT_EQ(loadErr(Bytes(m)), "model: unexpected tensor conv1.w [4611686018427387904 2 3 3]");
}

TEST(Loader, DirectoryInAnyOrderAndTrailingBytesIgnored) {
  ModelFile f = small();
  const Result<CNN> want = load(Bytes(f));
  ASSERT_TRUE(want);
  // Tensors must be matched by name: reading them by position would put the head's values into the
  // first layer.
  std::reverse(f.tensors.begin(), f.tensors.end());
  std::istringstream in(Bytes(f) + "trailing bytes");
  const Result<CNN> got = LoadCNN(in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Layers()[0].w, want->Layers()[0].w);
  EXPECT_EQ(got->DenseW(), want->DenseW());
  EXPECT_EQ(got->HeadW(), want->HeadW());
  // The loader stopped at the end of the last tensor.
  std::string rest;
  // The text has no newline, so getline takes all that is left in the stream; a loader that read
  // ahead would leave less.
  std::getline(in, rest);
  EXPECT_EQ(rest, "trailing bytes");
}

}  // namespace
}  // namespace vorn::model
