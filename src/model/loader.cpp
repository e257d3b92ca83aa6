// LoadCNN: the model file, read front to back and checked step by step.
//
// Nothing is allocated ahead of the data that backs it: the header and each
// tensor grow chunk by chunk as the source delivers them, so a length or a
// shape that claims more than the source holds ends in an error after at
// most the source's own size has been read.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#include "base/format.h"
#include "model/cnn.h"
#include "model/kernels.h"

namespace vorn::model {
namespace {

constexpr char kMagic[] = "VORNW1\n";
constexpr uint32_t kMaxHeader = 16 * 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;

// Appends exactly n bytes from the source to out; fails with ErrEOF when no
// byte came, ErrUnexpectedEOF when some did, or a read error.
std::optional<Error> readFull(std::istream& in, size_t n, std::string& out) {
  size_t got = 0;
  char buf[kReadChunk];
  while (got < n) {
    const size_t want = std::min(n - got, sizeof buf);
    in.read(buf, static_cast<std::streamsize>(want));
    const size_t k = static_cast<size_t>(in.gcount());
    out.append(buf, k);
    got += k;
    if (k < want) {
      if (in.bad()) return Error("read error");
      return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    }
  }
  return std::nullopt;
}

// Reads count little-endian 32-bit floats, chunk by chunk.
std::optional<Error> readFloats(std::istream& in, int64_t count, std::vector<float>& out) {
  std::string bytes;
  int64_t done = 0;
  bool any = false;
  while (done < count) {
    const int64_t n = std::min<int64_t>(count - done, kReadChunk / 4);
    bytes.clear();
    if (auto err = readFull(in, static_cast<size_t>(n) * 4, bytes)) {
      if (any && err->Is(ErrEOF)) return ErrUnexpectedEOF;
      return err;
    }
    any = true;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (int64_t i = 0; i < n; ++i, p += 4) {
      const uint32_t u =
          uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
      out.push_back(std::bit_cast<float>(u));
    }
    done += n;
  }
  return std::nullopt;
}

// The product of the extents, or nothing when an extent is negative or the
// product (as a count of 4-byte floats) does not fit 64 bits.
std::optional<int64_t> elements(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (const int64_t e : shape) {
    if (e < 0 || __builtin_mul_overflow(n, e, &n)) return std::nullopt;
  }
  if (int64_t bytes; __builtin_mul_overflow(n, int64_t{4}, &bytes)) return std::nullopt;
  return n;
}

struct Expected {
  std::vector<int64_t> shape;
  bool representable = true;  // false when the architecture's numbers overflow
  bool seen = false;
  std::vector<float> data;
};

// The rate of the samples the front end computes features from: the
// resampler brings every file to it.
constexpr int64_t kFrontEndRate = 8000;

// How many frames of context on each side one time step of the network
// reads beyond its own frames: each 3x3 layer adds one row at its own time
// resolution (the product of the time factors of the layers before it).
// Counting stops once it passes limit.
int64_t contextFrames(const std::vector<layer>& layers, int64_t limit) {
  int64_t context = 0, resolution = 1;
  for (const layer& l : layers) {
    context += resolution;
    if (context > limit) break;
    resolution *= l.timePool;
  }
  return context;
}

}  // namespace

Result<CNN> LoadCNN(std::istream& in) { return loadCNN(in, false); }

Result<CNN> LoadCNNAnyChunkGeometry(std::istream& in) { return loadCNN(in, true); }

Result<CNN> loadCNN(std::istream& in, bool anyChunkGeometry) {
  std::string buf;
  if (readFull(in, 7, buf) || std::memcmp(buf.data(), kMagic, 7) != 0) {
    return std::unexpected(Error("model: not a VORNW1 file"));
  }
  buf.clear();
  if (readFull(in, 4, buf)) return std::unexpected(Error("model: bad header length"));
  const auto* lb = reinterpret_cast<const unsigned char*>(buf.data());
  const uint32_t length =
      uint32_t{lb[0]} | uint32_t{lb[1]} << 8 | uint32_t{lb[2]} << 16 | uint32_t{lb[3]} << 24;
  if (length > kMaxHeader) return std::unexpected(Error("model: bad header length"));

  std::string text;
  if (auto err = readFull(in, length, text)) {
    return std::unexpected(Errorf("model: short header: %w", *err));
  }
  Result<header> parsed = parseHeader(text);
  if (!parsed) return std::unexpected(Errorf("model: header: %w", parsed.error()));

  CNN m;
  m.h_ = std::move(*parsed);
  const header& h = m.h_;
  const Arch& a = h.Arch;
  m.rules_ = h.Rules.value_or(DefaultRules);

  if (auto err = h.Spec.Validate()) return std::unexpected(*err);
  // Features at another rate would put every call at the wrong time.
  if (h.Spec.SampleRate != kFrontEndRate) {
    return std::unexpected(Errorf("model: spec.sample_rate %d, the front end gives %d",
                                  h.Spec.SampleRate, kFrontEndRate));
  }
  // An FFT longer than a window would make every file's plan and padding
  // that large, and no window could fill it.
  if (h.Spec.NFFT > features::WindowSamples) {
    return std::unexpected(Errorf("model: spec.nfft %d is longer than a window of %d samples",
                                  h.Spec.NFFT, features::WindowSamples));
  }
  if (a.Ch.empty() || a.Pools.size() != a.Ch.size() || a.Off != h.Spec.Off() || a.W != h.Spec.W() ||
      h.Sd == 0) {
    return std::unexpected(Error("model: inconsistent header"));
  }
  // A network that wants another number of bins than the feature settings
  // give would stop the program at the first file it scores.
  if (a.Bins != h.Spec.Bins()) {
    return std::unexpected(Errorf("model: arch.bins %d, features give %d", a.Bins, h.Spec.Bins()));
  }

  // Layers, the product of the time factors and the bins left after each
  // frequency pooling.
  int64_t tprod = 1, bins = a.Bins;
  bool tprodOverflow = false;
  for (size_t i = 0; i < a.Ch.size(); ++i) {
    const auto [timePool, freqPool] = a.Pools[i];
    if (freqPool < 1) {
      return std::unexpected(
          Errorf("model: layer %d: frequency pool factor %d is not positive", i, freqPool));
    }
    if (timePool < 0) {
      return std::unexpected(
          Errorf("model: layer %d: time pool factor %d is negative", i, timePool));
    }
    layer l;
    l.in = i == 0 ? 1 : a.Ch[i - 1];
    l.out = a.Ch[i];
    l.timePool = timePool;
    l.freqPool = freqPool;
    m.layers_.push_back(std::move(l));
    tprodOverflow = tprodOverflow || __builtin_mul_overflow(tprod, timePool, &tprod);
    bins /= freqPool;
  }
  if (tprodOverflow || tprod != a.TPool) {
    return std::unexpected(Errorf("model: tpool %d inconsistent", a.TPool));
  }
  if (tprod == 0) return std::unexpected(Error("model: time pool factors multiply to 0"));
  if (a.Off % tprod != 0 || a.W % tprod != 0) {
    return std::unexpected(Errorf("model: tpool %d inconsistent", a.TPool));
  }
  // The forward pass runs the network over chunks of CNN::kChunk frames
  // with CNN::kMargin frames of context on either side; its steps equal
  // those of one pass over the whole matrix only when the pooling grid lines
  // up with the chunks and each step's context fits in the margin.
  if (!anyChunkGeometry) {
    if (CNN::kMargin % tprod != 0 || CNN::kChunk % tprod != 0) {
      return std::unexpected(
          Errorf("model: arch.tpool %d does not divide the chunk margin of %d frames", a.TPool,
                 CNN::kMargin));
    }
    if (const int64_t context = contextFrames(m.layers_, CNN::kMargin); context > CNN::kMargin) {
      return std::unexpected(
          Errorf("model: arch.ch and arch.pools need %d frames of context, chunks give %d", context,
                 CNN::kMargin));
    }
  }
  m.tpool_ = tprod;
  m.cOut_ = m.layers_.back().out;
  m.fF_ = bins;
  const bool foldOverflow = __builtin_mul_overflow(m.fF_, m.cOut_, &m.fold_);

  // The tensor directory: each expected name once, with its shape.
  std::map<std::string, Expected> want;
  for (size_t i = 0; i < m.layers_.size(); ++i) {
    const layer& l = m.layers_[i];
    want[Format("conv%d.w", i)].shape = {l.out, l.in, 3, 3};
    want[Format("conv%d.b", i)].shape = {l.out};
  }
  want["dense.w"].shape = {a.Hidden, m.fold_};
  want["dense.w"].representable = !foldOverflow;
  want["dense.b"].shape = {a.Hidden};
  want["head.w"].shape = {3, a.Hidden};
  want["head.b"].shape = {3};
  if (h.Tensors.size() != want.size()) {
    return std::unexpected(Errorf("model: %d tensors, want %d", h.Tensors.size(), want.size()));
  }

  for (const TensorInfo& t : h.Tensors) {
    const auto it = want.find(t.Name);
    const std::optional<int64_t> count = elements(t.Shape);
    // A shape with a negative extent, or one too large to count, fits no
    // architecture.
    if (it == want.end() || !it->second.representable || t.Shape != it->second.shape || !count) {
      return std::unexpected(Errorf("model: unexpected tensor %s %v", t.Name, t.Shape));
    }
    Expected& e = it->second;
    if (e.seen) return std::unexpected(Errorf("model: tensor %s listed twice", t.Name));
    e.seen = true;
    if (auto err = readFloats(in, *count, e.data)) {
      return std::unexpected(Errorf("model: tensor %s: %w", t.Name, *err));
    }
    // A NaN or infinite weight would turn every probability into NaN (or
    // make 0 * inf products), so every file would quietly detect nothing.
    const auto bad = std::ranges::find_if(e.data, [](float v) { return !std::isfinite(v); });
    if (bad != e.data.end()) {
      return std::unexpected(
          Errorf("model: tensor %s: value %d is not finite", t.Name, bad - e.data.begin()));
    }
  }

  for (size_t i = 0; i < m.layers_.size(); ++i) {
    m.layers_[i].w = std::move(want[Format("conv%d.w", i)].data);
    m.layers_[i].b = std::move(want[Format("conv%d.b", i)].data);
    layer& l = m.layers_[i];
    l.wp.resize(l.w.size());
    packConv(l.w.data(), l.in, l.out, l.wp.data());
  }
  m.denseW_ = std::move(want["dense.w"].data);
  m.denseB_ = std::move(want["dense.b"].data);
  m.headW_ = std::move(want["head.w"].data);
  m.headB_ = std::move(want["head.b"].data);

  m.denseWT_.resize(m.denseW_.size());
  for (int64_t u = 0; u < a.Hidden; ++u) {
    for (int64_t i = 0; i < m.fold_; ++i) m.denseWT_[i * a.Hidden + u] = m.denseW_[u * m.fold_ + i];
  }

  if (h.CallHead) {
    if (auto err = h.CallHead->validate(a.Hidden)) return std::unexpected(*err);
  }
  return m;
}

}  // namespace vorn::model
