// The forward pass over a whole feature matrix and the window outputs.
//
// The convolutional stack runs on chunks of the matrix with a margin of
// context frames on both sides, so its working memory is bounded by the
// chunk; only the hidden-wide time-step vectors are kept for the whole
// file. All windows then pool those vectors, so the convolution work of
// overlapping windows is shared.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "base/format.h"
#include "base/sys.h"
#include "base/workshare.h"
#include "model/cnn.h"
#include "model/kernels.h"

namespace vorn::model {

void CNN::checkMatrix(const features::Matrix& m) const {
  if (m.Bins != h_.Arch.Bins) {
    Abort(Format("model: matrix has %d bins, model wants %d", m.Bins, h_.Arch.Bins));
  }
  if (m.Frames < 0 || std::ssize(m.Data) != m.Frames * m.Bins) {
    Abort(Format("model: matrix of %d frames holds %d values", m.Frames, m.Data.size()));
  }
}

std::vector<float> CNN::steps(const features::Matrix& m, int64_t chunk, int64_t margin,
                              bool reference) const {
  checkMatrix(m);
  if (chunk < 1 || margin < 0) Abort("model: bad chunk geometry");
  const int64_t hidden = Hidden(), bins = m.Bins;
  const int64_t T1 = m.Frames / tpool_;
  std::vector<float> out(static_cast<size_t>(T1 * hidden), 0.0f);
  if (T1 == 0) return out;

  const int64_t cap = chunkCap(m.Frames, bins, chunk, margin);
  // Chunks are independent and write disjoint steps, so idle workers may
  // take some of them (a long recording then uses every core); the result
  // is the same whoever computes which chunk.
  const int64_t chunks = (T1 * tpool_ + chunk - 1) / chunk;
  ParallelFor(chunks, [&](int64_t i) {
    runChunk(m, i * chunk, chunk, margin, cap, reference, out.data());
  });
  return out;
}

int64_t CNN::chunkCap(int64_t frames, int64_t bins, int64_t chunk, int64_t margin) const {
  // Room for any activation of a chunk.
  const int64_t spanFrames = std::min(frames, chunk + 2 * margin);
  int64_t cap = spanFrames * bins;
  for (int64_t T = spanFrames, F = bins; const layer& l : layers_) {
    cap = std::max(cap, l.out * T * F);
    T /= l.pt;
    F /= l.pf;
  }
  return cap;
}

namespace {

// A float buffer aligned to 64 bytes that only grows.
class floats {
 public:
  float* get(int64_t n) {
    if (n > n_) {
      p_.reset(static_cast<float*>(
          ::operator new[](static_cast<size_t>(n) * sizeof(float), std::align_val_t{64})));
      n_ = n;
    }
    return p_.get();
  }

 private:
  struct free {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::unique_ptr<float[], free> p_;
  int64_t n_ = 0;
};

// Input frames a band carries through the stack at a time. Each layer holds
// only the rows of the band in flight and the few before it that its next
// rows still need, so a thread's activations stay within a few hundred
// kilobytes, near the core, instead of megabytes per layer.
constexpr int64_t kBandFrames = 64;

// A layer's input rows in flight, with their padding as zeros: activation
// row e - 1 (e = 0 the padding row above frame 0) of channel k at
// row(k, e) for lo <= e < hi, from bin -1 to bin F. Rows before lo are no
// longer needed; a layer drops them after each band.
struct rowsInFlight {
  float* p = nullptr;
  int64_t cs = 0, rs = 0, cap = 0;  // channel stride, row stride, rows per channel
  int64_t C = 0, F = 0, lo = 0, hi = 0;

  float* row(int64_t k, int64_t e) const { return p + k * cs + (e - lo) * rs + kPadLead; }
  paddedRows from(int64_t e) const { return {row(0, e), cs, rs}; }
  outRows at(int64_t e) const { return {row(0, e) + 1, cs, rs}; }
  // Makes room for rows up to (not including) e.
  void need(int64_t e) const {
    if (e - lo > cap) Abort("model: band window overflow");
  }
  void zeroRow(int64_t e) {
    need(e + 1);
    for (int64_t k = 0; k < C; ++k) std::fill(row(k, e) + 1, row(k, e) + 1 + F, 0.0f);
    hi = e + 1;
  }
  // Drops the rows before e.
  void dropTo(int64_t e) {
    if (e <= lo) return;
    const int64_t keep = std::max<int64_t>(0, hi - e);
    for (int64_t k = 0; k < C; ++k) {
      float* base = p + k * cs;
      std::memmove(base, base + (e - lo) * rs, static_cast<size_t>(keep * rs) * sizeof(float));
    }
    lo = e;
    hi = std::max(hi, e);
  }
};

}  // namespace

void CNN::runChunk(const features::Matrix& m, int64_t first, int64_t chunk, int64_t margin,
                   int64_t cap, bool reference, float* out) const {
  const int64_t end = std::min(m.Frames, first + chunk);
  const int64_t ctxFirst = std::max<int64_t>(0, first - margin);
  const int64_t ctxEnd = std::min(m.Frames, end + margin);
  if (reference) {
    runChunkReference(m, first, end, ctxFirst, ctxEnd, cap, out);
    return;
  }
  const int64_t hidden = Hidden(), bins = m.Bins, totalSteps = m.Frames / tpool_;
  const int64_t layers = std::ssize(layers_);

  // The activations' sizes: layer l reads rows[l] rows of binsOf[l] bins.
  std::vector<int64_t> rows(layers + 1), binsOf(layers + 1), needFrom(layers + 1),
      needTo(layers + 1), done(layers);
  rows[0] = ctxEnd - ctxFirst;
  binsOf[0] = bins;
  for (int64_t l = 0; l < layers; ++l) {
    rows[l + 1] = rows[l] / layers_[l].pt;
    binsOf[l + 1] = binsOf[l] / layers_[l].pf;
  }
  // The chunk reads frames ctxFirst .. ctxEnd - 1: its own frames first ..
  // end - 1 and the margins of context around them. The local steps it
  // keeps, keepFrom .. keepTo - 1: local step j is global step j + stepBase
  // and is kept when it lies in the matrix and all its frames are the
  // chunk's own.
  const int64_t stepBase = ctxFirst / tpool_;
  const int64_t keepFrom = std::max<int64_t>(0, (first + tpool_ - 1) / tpool_ - stepBase);
  const int64_t keepTo = std::min({rows[layers], totalSteps - stepBase, end / tpool_ - stepBase});
  if (keepFrom >= keepTo) return;
  // Working back from those steps, the pooled rows [needFrom[l], needTo[l])
  // each layer must produce and the input rows that takes: pooled row r needs
  // convolution rows r pt .. r pt + pt - 1 and so input rows r pt - 1 ..
  // r pt + pt. Rows no kept step depends on are never computed; the ones
  // computed see exactly the inputs of the whole chunk's pass.
  needFrom[layers] = keepFrom;
  needTo[layers] = keepTo;
  for (int64_t l = layers - 1; l >= 0; --l) {
    needFrom[l] = std::max<int64_t>(0, needFrom[l + 1] * layers_[l].pt - 1);
    needTo[l] = std::min(rows[l], needTo[l + 1] * layers_[l].pt + 1);
  }
  // Here needFrom[l + 1], needTo[l + 1] are layer l's pooled rows and
  // needFrom[0], needTo[0] the input frames read.

  // Room: a band adds at most kBandFrames + 1 rows (with the padding row)
  // to the first layer's input; a layer keeps at most pt + 1 rows from one
  // band to the next and turns the rest into pooled rows for the next.
  thread_local floats arena;
  std::vector<rowsInFlight> inFlight(layers);
  int64_t total = 0, add = kBandFrames + 1, made = 0;
  for (int64_t l = 0; l < layers; ++l) {
    const layer& lay = layers_[l];
    rowsInFlight& held = inFlight[l];
    held.C = lay.in;
    held.F = binsOf[l];
    held.rs = paddedRowStride(binsOf[l]);
    held.cap = lay.pt + 1 + add;
    // An odd number of 64-byte lines between channels, so that the same
    // rows of different channels fall in different cache sets.
    held.cs = (held.cap * held.rs + 15) / 16 * 16;
    if (held.cs / 16 % 2 == 0) held.cs += 16;
    total += held.C * held.cs;
    made = std::max<int64_t>(0, (lay.pt + 1 + add - 2) / lay.pt);
    add = made + 1;
  }
  const int64_t fold = fold_;
  const int64_t stepsAt = total;
  total += made * fold;
  float* mem = arena.get(total);
  std::fill(mem, mem + total, 0.0f);
  for (int64_t l = 0, off = 0; l < layers; ++l) {
    inFlight[l].p = mem + off;
    off += inFlight[l].C * inFlight[l].cs;
    inFlight[l].lo = needFrom[l + 1] * layers_[l].pt;
    // Row 0 is the padding above frame 0, already zero.
    inFlight[l].hi = inFlight[l].lo == 0 ? 1 : inFlight[l].lo;
  }
  float* stepRows = mem + stepsAt;

  for (int64_t l = 0; l < layers; ++l) done[l] = needFrom[l + 1];
  const float mu = h_.Mu, sd = h_.Sd;
  for (int64_t fed = needFrom[0]; fed < needTo[0];) {
    // The band's input frames, normalised, into the first layer's rows.
    rowsInFlight& input = inFlight[0];
    const int64_t count = std::min(kBandFrames, needTo[0] - fed);
    input.need(fed + count + 1);
    for (int64_t t = fed; t < fed + count; ++t) {
      const float* src = m.Data.data() + (ctxFirst + t) * bins;
      float* dst = input.row(0, t + 1) + 1;
      for (int64_t f = 0; f < bins; ++f) dst[f] = (src[f] - mu) / sd;
    }
    fed += count;
    input.hi = fed + 1;
    if (fed == rows[0]) input.zeroRow(rows[0] + 1);

    for (int64_t l = 0; l < layers; ++l) {
      const layer& lay = layers_[l];
      rowsInFlight& held = inFlight[l];
      const int64_t from = done[l];
      const int64_t to = std::min(needTo[l + 1], std::max<int64_t>(from, (held.hi - 2) / lay.pt));
      if (to > from) {
        const convLayer conv{lay.w.data(), lay.wp.data(), lay.b.data(), lay.in,
                             lay.out,      lay.pt,        lay.pf};
        if (l + 1 < layers) {
          rowsInFlight& next = inFlight[l + 1];
          next.need(to + 1);
          convPool(held.from(from * lay.pt), binsOf[l], conv, to - from, next.at(from + 1));
          next.hi = to + 1;
          if (to == rows[l + 1]) next.zeroRow(rows[l + 1] + 1);
        } else {
          // The last layer's rows go out step by step, each step's
          // channels one after another: the dense layer's input vectors.
          convPool(held.from(from * lay.pt), binsOf[l], conv, to - from,
                   {stepRows, binsOf[layers], fold});
          denseSteps(stepRows, to - from, fold, denseWT_.data(), denseB_.data(), hidden,
                     out + (stepBase + from) * hidden);
        }
        done[l] = to;
      }
      held.dropTo(done[l] * lay.pt);
    }
  }
}

// The definition, one layer after the other over the whole chunk, with the
// reference kernels.
void CNN::runChunkReference(const features::Matrix& m, int64_t first, int64_t end, int64_t ctxFirst,
                            int64_t ctxEnd, int64_t cap, float* out) const {
  const int64_t hidden = Hidden(), bins = m.Bins;
  const int64_t T1 = m.Frames / tpool_;
  std::vector<float> a(static_cast<size_t>(cap)), b(static_cast<size_t>(cap));
  std::vector<float> v(static_cast<size_t>(fold_));
  int64_t C = 1, T = ctxEnd - ctxFirst, F = bins;
  const float* x = m.Data.data() + ctxFirst * bins;
  for (int64_t i = 0; i < T * F; ++i) a[i] = (x[i] - h_.Mu) / h_.Sd;

  for (const layer& l : layers_) {
    conv3x3Ref(a.data(), C, T, F, l.w.data(), l.b.data(), l.out, b.data());
    C = l.out;
    if (l.pt == 1 && l.pf == 1) {
      std::swap(a, b);
    } else {
      maxpoolRef(b.data(), C, T, F, l.pt, l.pf, a.data());
      T /= l.pt;
      F /= l.pf;
    }
  }

  // Local step j is global step j + ctxFirst / tpool; a step is kept only by the
  // chunk that owns all of its frames.
  for (int64_t j = 0; j < T; ++j) {
    const int64_t g = j + ctxFirst / tpool_;
    if (g >= T1 || tpool_ * g < first || tpool_ * (g + 1) > end) continue;
    for (int64_t k = 0; k < C; ++k) {
      for (int64_t f = 0; f < F; ++f) v[k * F + f] = a[(k * T + j) * F + f];
    }
    denseRef(v.data(), fold_, denseW_.data(), denseB_.data(), hidden, out + g * hidden);
  }
}

Triple CNN::head(std::span<const float> steps, int64_t i, std::span<float> pooled) const {
  const int64_t hidden = Hidden();
  return head(steps, 0, hidden > 0 ? std::ssize(steps) / hidden : 0, i, pooled);
}

Triple CNN::head(std::span<const float> steps, int64_t first, int64_t T1, int64_t i,
                 std::span<float> pooled) const {
  const int64_t hidden = Hidden();
  const int64_t p = i * h_.Arch.Off / tpool_;
  const int64_t q = std::min(T1, p + h_.Arch.W / tpool_);
  std::fill(pooled.begin(), pooled.end(), 0.0f);
  for (int64_t s = p; s < q; ++s) {
    const float* st = steps.data() + (s - first) * hidden;
    for (int64_t u = 0; u < hidden; ++u) pooled[u] = st[u] > pooled[u] ? st[u] : pooled[u];
  }
  Triple probs;
  for (int64_t k = 0; k < 3; ++k) {
    float z = headB_[k];
    for (int64_t u = 0; u < hidden; ++u) z = z + pooled[u] * headW_[k * hidden + u];
    probs[k] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(z))));
  }
  return probs;
}

std::vector<Triple> CNN::Windows(const features::Matrix& m, int64_t n) const {
  checkMatrix(m);
  std::vector<Triple> probs;
  if (n <= 0) return probs;
  const std::vector<float> st = steps(m);
  std::vector<float> pooled(static_cast<size_t>(Hidden()));
  probs.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) probs.push_back(head(st, i, pooled));
  return probs;
}

WindowScores CNN::Score(const features::Matrix& m, int64_t n) const {
  if (HasCallHead()) return WindowFeats(m, n);
  WindowScores out;
  out.Probs = Windows(m, n);
  return out;
}

WindowScores CNN::WindowFeats(const features::Matrix& m, int64_t n) const {
  checkMatrix(m);
  WindowScores out;
  if (n <= 0) return out;
  const std::vector<float> st = steps(m);
  out.Probs.reserve(static_cast<size_t>(n));
  out.Feats.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::vector<float> pooled(static_cast<size_t>(Hidden()));
    out.Probs.push_back(head(st, i, pooled));
    out.Feats.push_back(std::move(pooled));
  }
  return out;
}

}  // namespace vorn::model

namespace vorn::model {

// The forward pass of steps and the window outputs of Windows and
// WindowFeats, over a matrix that arrives in blocks of rows. The chunks are
// those of steps: chunk k owns frames [k kChunk, (k + 1) kChunk) and reads
// kMargin frames on either side, clipped to the matrix, so once its rows
// (or the end of the matrix) are there it is computed exactly as over the
// whole matrix. A window is pooled once all of its steps are there.
class CNN::Stream final : public WindowStream {
 public:
  Stream(const CNN& net, bool feats, int64_t batch)
      : net_(net), feats_(feats), batch_(std::max<int64_t>(batch, 1)) {
    rows_.Bins = net.h_.Arch.Bins;
  }

  void Push(const features::Matrix& rows) override {
    append(rows);
    // Chunks whose rows, with the margin after them, have all come.
    const int64_t have = rowsFrom_ + rows_.Frames;
    const int64_t ready = std::max<int64_t>(0, (have - kMargin) / kChunk);
    // Whole batches only; the rest waits for the next block.
    run(nextChunk_ + (ready - nextChunk_) / batch_ * batch_, false);
    pool(false);
  }

  WindowScores Finish(int64_t n) override {
    const int64_t frames = rowsFrom_ + rows_.Frames;
    T1_ = frames / net_.tpool_;
    run((T1_ * net_.tpool_ + kChunk - 1) / kChunk, true);
    n_ = n;
    pool(true);
    // Windows past the n asked for are never pooled early: a window whose
    // steps all come before the end starts inside the recording.
    if (std::ssize(out_.Probs) > std::max<int64_t>(n, 0)) {
      out_.Probs.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
      if (feats_) out_.Feats.resize(out_.Probs.size());
    }
    return std::move(out_);
  }

 private:
  void append(const features::Matrix& rows) {
    if (rows.Frames == 0) return;
    if (rows.Bins != rows_.Bins) {
      Abort(Format("model: matrix has %d bins, model wants %d", rows.Bins, rows_.Bins));
    }
    // Room for the block and the rows kept from the one before, made once
    // for blocks of this size.
    const size_t need = static_cast<size_t>((rows_.Frames + rows.Frames) * rows.Bins);
    if (need > rows_.Data.capacity()) {
      rows_.Data.reserve(need + static_cast<size_t>((kChunk + 2 * kMargin) * rows.Bins));
    }
    rows_.Data.insert(rows_.Data.end(), rows.Data.begin(),
                      rows.Data.begin() + rows.Frames * rows.Bins);
    rows_.Frames += rows.Frames;
  }

  // Chunks next_ .. upTo - 1 from the rows kept, which begin at rowsFrom_,
  // the first frame chunk next_ reads (a multiple of tpool, as kChunk and
  // kMargin are). At the end the kept rows reach the end of the matrix.
  void run(int64_t upTo, bool atEnd) {
    if (upTo <= nextChunk_) return;
    const int64_t hidden = net_.Hidden(), tpool = net_.tpool_;
    const int64_t localT1 = rows_.Frames / tpool;
    // The chunks' steps, numbered from the kept rows' first step; every
    // step read below is written by its chunk. Kept from block to block.
    local_.resize(static_cast<size_t>(localT1 * hidden));
    std::vector<float>& local = local_;
    if (localT1 > 0) {
      const int64_t cap = net_.chunkCap(rows_.Frames, rows_.Bins, kChunk, kMargin);
      const int64_t first = nextChunk_;
      ParallelFor(upTo - first, [&](int64_t k) {
        net_.runChunk(rows_, (first + k) * kChunk - rowsFrom_, kChunk, kMargin, cap, false,
                      local.data());
      });
    }
    // The steps the chunks own: up to the last chunk's end, or every step
    // of the matrix at the end.
    const int64_t stepsTo =
        atEnd ? T1_ : std::min(rowsFrom_ / tpool + localT1, upTo * kChunk / tpool);
    const int64_t from = stepsFrom_ + std::ssize(steps_) / std::max<int64_t>(hidden, 1);
    for (int64_t g = from; g < stepsTo; ++g) {
      const float* st = local.data() + (g - rowsFrom_ / tpool) * hidden;
      steps_.insert(steps_.end(), st, st + hidden);
    }
    nextChunk_ = upTo;
    // Rows before the next chunk's margin are never read again.
    const int64_t keepFrom = std::max<int64_t>(0, nextChunk_ * kChunk - kMargin);
    if (!atEnd && keepFrom > rowsFrom_) {
      const int64_t drop = std::min(keepFrom - rowsFrom_, rows_.Frames);
      rows_.Data.erase(rows_.Data.begin(), rows_.Data.begin() + drop * rows_.Bins);
      rows_.Frames -= drop;
      rowsFrom_ += drop;
    }
  }

  // Pools the windows whose steps have all come (at the end: the first n).
  void pool(bool atEnd) {
    const int64_t hidden = net_.Hidden(), tpool = net_.tpool_;
    const int64_t off = net_.h_.Arch.Off / tpool, w = net_.h_.Arch.W / tpool;
    const int64_t have = stepsFrom_ + std::ssize(steps_) / std::max<int64_t>(hidden, 1);
    const int64_t T1 = atEnd ? T1_ : INT64_MAX;
    std::vector<float> pooled(static_cast<size_t>(hidden));
    for (;; ++nextWindow_) {
      const int64_t i = nextWindow_;
      if (atEnd ? i >= n_ : i * off + w > have) break;
      const Triple probs = net_.head(steps_, stepsFrom_, T1, i, pooled);
      out_.Probs.push_back(probs);
      if (feats_) out_.Feats.push_back(pooled);
    }
    if (atEnd) return;
    // Steps before the next window's first are never read again.
    const int64_t keepFrom = nextWindow_ * off;
    if (keepFrom > stepsFrom_) {
      const int64_t drop = std::min(keepFrom - stepsFrom_, std::ssize(steps_) / hidden);
      steps_.erase(steps_.begin(), steps_.begin() + drop * hidden);
      stepsFrom_ += drop;
    }
  }

  const CNN& net_;
  const bool feats_;
  const int64_t batch_;
  features::Matrix rows_;  // rows from frame rowsFrom_ on
  int64_t rowsFrom_ = 0;
  int64_t nextChunk_ = 0;
  std::vector<float> local_;  // the steps of the chunks being run
  std::vector<float> steps_;  // steps from stepsFrom_ on
  int64_t stepsFrom_ = 0;
  int64_t nextWindow_ = 0;
  int64_t T1_ = 0, n_ = 0;
  WindowScores out_;
};

std::unique_ptr<WindowStream> CNN::StreamWindows(bool feats, int64_t batch) const {
  return std::make_unique<Stream>(*this, feats, batch);
}

}  // namespace vorn::model
