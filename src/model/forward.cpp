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
#include <span>
#include <utility>
#include <vector>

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
  const int64_t totalSteps = m.Frames / tpool_;
  std::vector<float> out(static_cast<size_t>(totalSteps * hidden), 0.0f);
  if (totalSteps == 0) return out;

  const int64_t cap = chunkCap(m.Frames, bins, chunk, margin);
  // Chunks are independent and write disjoint steps, so idle workers may
  // take some of them (a long recording then uses every core); the result
  // is the same whoever computes which chunk.
  const int64_t chunks = (totalSteps * tpool_ + chunk - 1) / chunk;
  ParallelFor(chunks, [&](int64_t i) {
    runChunk(m, i * chunk, chunk, margin, cap, reference, out.data());
  });
  return out;
}

int64_t CNN::chunkCap(int64_t frames, int64_t bins, int64_t chunk, int64_t margin) const {
  // Room for any activation of a chunk.
  const int64_t spanFrames = std::min(frames, chunk + 2 * margin);
  int64_t cap = spanFrames * bins;
  for (int64_t rows = spanFrames, layerBins = bins; const layer& l : layers_) {
    cap = std::max(cap, l.out * rows * layerBins);
    rows /= l.timePool;
    layerBins /= l.freqPool;
  }
  return cap;
}

namespace {

// A float buffer aligned to 64 bytes that only grows.
class AlignedFloats {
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

// The calling thread's memory for one chunk's rows in flight, n floats,
// kept from chunk to chunk.
float* chunkArena(int64_t n) {
  thread_local AlignedFloats arena;
  return arena.get(n);
}

// Input frames a band carries through the stack at a time. Each layer holds
// only the rows of the band in flight and the few before it that its next
// rows still need, so a thread's activations stay within a few hundred
// kilobytes, near the core, instead of megabytes per layer.
constexpr int64_t kBandFrames = 64;

// A layer's input rows in flight, with their padding as zeros: padded row e
// (activation row e - 1; e = 0 is the padding row above frame 0) of channel
// k at row(k, e) for heldFrom <= e < heldTo, from bin -1 to bin bins. Rows
// before heldFrom are no longer needed; a layer drops them after each band.
struct RowsInFlight {
  float* p = nullptr;
  int64_t channelStride = 0, rowStride = 0;  // in floats
  int64_t capacity = 0;                      // rows per channel
  int64_t channels = 0, bins = 0;
  int64_t heldFrom = 0, heldTo = 0;

  float* row(int64_t k, int64_t e) const {
    return p + k * channelStride + (e - heldFrom) * rowStride + kPadLead;
  }
  paddedRows from(int64_t e) const { return {row(0, e), channelStride, rowStride}; }
  outRows at(int64_t e) const { return {row(0, e) + 1, channelStride, rowStride}; }
  // Makes room for rows up to (not including) e.
  void need(int64_t e) const {
    if (e - heldFrom > capacity) Abort("model: band window overflow");
  }
  void zeroRow(int64_t e) {
    need(e + 1);
    for (int64_t k = 0; k < channels; ++k) std::fill(row(k, e) + 1, row(k, e) + 1 + bins, 0.0f);
    heldTo = e + 1;
  }
  // Drops the rows before e.
  void dropTo(int64_t e) {
    if (e <= heldFrom) return;
    const int64_t keep = std::max<int64_t>(0, heldTo - e);
    for (int64_t k = 0; k < channels; ++k) {
      float* base = p + k * channelStride;
      std::memmove(base, base + (e - heldFrom) * rowStride,
                   static_cast<size_t>(keep * rowStride) * sizeof(float));
    }
    heldFrom = e;
    heldTo = std::max(heldTo, e);
  }
};

// The frames one chunk reads: its own, ownFirst .. ownEnd - 1, and the
// margins of context around them, contextFirst .. contextEnd - 1, clipped
// to the matrix.
struct ChunkFrames {
  int64_t ownFirst = 0, ownEnd = 0, contextFirst = 0, contextEnd = 0;
};

ChunkFrames framesOfChunk(int64_t frames, int64_t first, int64_t chunk, int64_t margin) {
  ChunkFrames c;
  c.ownFirst = first;
  c.ownEnd = std::min(frames, first + chunk);
  c.contextFirst = std::max<int64_t>(0, first - margin);
  c.contextEnd = std::min(frames, c.ownEnd + margin);
  return c;
}

// The dense layer as the fast kernels take it: weights [fold][hidden].
struct DenseLayer {
  const float* wt;
  const float* b;
  int64_t fold, hidden;
};

// One chunk's fast pass. Its input frames go through the stack in bands of
// kBandFrames; each layer turns the rows a band completes into pooled rows
// for the next (convolution and pooling fused), and the last layer's rows
// go through the dense layer into the chunk's steps. Working back from the
// steps the chunk keeps, only the rows those depend on are computed, and
// those see exactly the inputs of a pass over the whole chunk.
class BandedPass {
 public:
  BandedPass(std::span<const layer> layers, int64_t tpool, DenseLayer dense)
      : layers_(layers), tpool_(tpool), dense_(dense) {}

  // Works out what the chunk computes, for a matrix of bins bins and
  // totalSteps steps; false when it keeps no step.
  bool plan(const ChunkFrames& frames, int64_t bins, int64_t totalSteps) {
    contextFirst_ = frames.contextFirst;
    sizeActivations(frames.contextEnd - frames.contextFirst, bins);
    if (!findKeptSteps(frames, totalSteps)) return false;
    findNeededRows();
    return true;
  }

  // Runs the planned pass over m's frames, normalised with mean mu and
  // standard deviation sd, writing the kept steps into out (the steps of
  // the whole matrix).
  void run(const features::Matrix& m, float mu, float sd, float* out) {
    layOutRows();
    for (int64_t fed = neededFrom_[0]; fed < neededTo_[0];) {
      fed = feedBand(m, fed, mu, sd);
      for (int64_t l = 0; l < std::ssize(layers_); ++l) runLayer(l, out);
    }
  }

 private:
  // Activation l, the input of layer l (the last the stack's pooled
  // output): activationRows_[l] rows of activationBins_[l] bins.
  void sizeActivations(int64_t contextRows, int64_t bins) {
    const int64_t layers = std::ssize(layers_);
    activationRows_.assign(layers + 1, 0);
    activationBins_.assign(layers + 1, 0);
    activationRows_[0] = contextRows;
    activationBins_[0] = bins;
    for (int64_t l = 0; l < layers; ++l) {
      activationRows_[l + 1] = activationRows_[l] / layers_[l].timePool;
      activationBins_[l + 1] = activationBins_[l] / layers_[l].freqPool;
    }
  }

  // The local steps the chunk keeps, keepFrom_ .. keepTo_ - 1: local step
  // j is global step j + stepBase_ and is kept when it lies in the matrix
  // and all its frames are the chunk's own.
  bool findKeptSteps(const ChunkFrames& frames, int64_t totalSteps) {
    stepBase_ = frames.contextFirst / tpool_;
    keepFrom_ = std::max<int64_t>(0, (frames.ownFirst + tpool_ - 1) / tpool_ - stepBase_);
    keepTo_ = std::min(
        {activationRows_.back(), totalSteps - stepBase_, frames.ownEnd / tpool_ - stepBase_});
    return keepFrom_ < keepTo_;
  }

  // Working back from the kept steps, the rows [neededFrom_[l],
  // neededTo_[l]) of each activation that they depend on: pooled row r of
  // layer l needs convolution rows r tp .. r tp + tp - 1 (tp its time pool)
  // and so input rows r tp - 1 .. r tp + tp. Index l + 1 holds layer l's
  // pooled rows, index 0 the input frames read.
  void findNeededRows() {
    const int64_t layers = std::ssize(layers_);
    neededFrom_.assign(layers + 1, 0);
    neededTo_.assign(layers + 1, 0);
    neededFrom_[layers] = keepFrom_;
    neededTo_[layers] = keepTo_;
    for (int64_t l = layers - 1; l >= 0; --l) {
      const int64_t timePool = layers_[l].timePool;
      neededFrom_[l] = std::max<int64_t>(0, neededFrom_[l + 1] * timePool - 1);
      neededTo_[l] = std::min(activationRows_[l], neededTo_[l + 1] * timePool + 1);
    }
  }

  // Places every layer's rows in flight and the dense layer's input rows
  // in the thread's arena, all zero. A band adds at most kBandFrames + 1
  // rows (with the padding row) to the first layer's input; a layer keeps
  // at most timePool + 1 rows from one band to the next and turns the rest
  // into pooled rows for the next.
  void layOutRows() {
    const int64_t layers = std::ssize(layers_);
    inFlight_.assign(layers, {});
    int64_t totalFloats = 0, rowsAdded = kBandFrames + 1, pooledPerBand = 0;
    for (int64_t l = 0; l < layers; ++l) {
      const layer& spec = layers_[l];
      RowsInFlight& held = inFlight_[l];
      held.channels = spec.in;
      held.bins = activationBins_[l];
      held.rowStride = paddedRowStride(activationBins_[l]);
      held.capacity = spec.timePool + 1 + rowsAdded;
      // An odd number of 64-byte lines between channels, so that the same
      // rows of different channels fall in different cache sets.
      held.channelStride = (held.capacity * held.rowStride + 15) / 16 * 16;
      if (held.channelStride / 16 % 2 == 0) held.channelStride += 16;
      totalFloats += held.channels * held.channelStride;
      pooledPerBand = std::max<int64_t>(0, (spec.timePool + 1 + rowsAdded - 2) / spec.timePool);
      rowsAdded = pooledPerBand + 1;
    }
    const int64_t denseInputsAt = totalFloats;
    totalFloats += pooledPerBand * dense_.fold;
    float* mem = chunkArena(totalFloats);
    std::fill(mem, mem + totalFloats, 0.0f);
    for (int64_t l = 0, offset = 0; l < layers; ++l) {
      RowsInFlight& held = inFlight_[l];
      held.p = mem + offset;
      offset += held.channels * held.channelStride;
      held.heldFrom = neededFrom_[l + 1] * layers_[l].timePool;
      // Row 0 is the padding above frame 0, already zero.
      held.heldTo = held.heldFrom == 0 ? 1 : held.heldFrom;
    }
    denseInputs_ = mem + denseInputsAt;
    pooledTo_.assign(layers, 0);
    for (int64_t l = 0; l < layers; ++l) pooledTo_[l] = neededFrom_[l + 1];
  }

  // The band's input frames from fed on, normalised, into the first
  // layer's rows, with the padding row after the last frame; the frame
  // after the band.
  int64_t feedBand(const features::Matrix& m, int64_t fed, float mu, float sd) {
    RowsInFlight& input = inFlight_[0];
    const int64_t bins = m.Bins, inputRows = activationRows_[0];
    const int64_t bandFrames = std::min(kBandFrames, neededTo_[0] - fed);
    input.need(fed + bandFrames + 1);
    for (int64_t t = fed; t < fed + bandFrames; ++t) {
      const float* src = m.Data.data() + (contextFirst_ + t) * bins;
      float* dst = input.row(0, t + 1) + 1;
      for (int64_t f = 0; f < bins; ++f) dst[f] = (src[f] - mu) / sd;
    }
    fed += bandFrames;
    input.heldTo = fed + 1;
    if (fed == inputRows) input.zeroRow(inputRows + 1);
    return fed;
  }

  // The pooled rows of layer l that its rows in flight now allow, into the
  // next layer's rows or, from the last layer, through the dense layer into
  // out; then the input rows no later pooled row reads are dropped.
  void runLayer(int64_t l, float* out) {
    const int64_t layers = std::ssize(layers_);
    const layer& spec = layers_[l];
    RowsInFlight& held = inFlight_[l];
    const int64_t pooledFrom = pooledTo_[l];
    const int64_t pooledTo = std::min(
        neededTo_[l + 1], std::max<int64_t>(pooledFrom, (held.heldTo - 2) / spec.timePool));
    if (pooledTo > pooledFrom) {
      const int64_t pooled = pooledTo - pooledFrom;
      const convLayer conv{spec.w.data(), spec.wp.data(), spec.b.data(), spec.in,
                           spec.out,      spec.timePool,  spec.freqPool};
      const paddedRows input = held.from(pooledFrom * spec.timePool);
      if (l + 1 < layers) {
        RowsInFlight& next = inFlight_[l + 1];
        const int64_t nextRows = activationRows_[l + 1];
        next.need(pooledTo + 1);
        convPool(input, activationBins_[l], conv, pooled, next.at(pooledFrom + 1));
        next.heldTo = pooledTo + 1;
        if (pooledTo == nextRows) next.zeroRow(nextRows + 1);
      } else {
        // The last layer's rows go out step by step, each step's
        // channels one after another: the dense layer's input vectors.
        convPool(input, activationBins_[l], conv, pooled,
                 {denseInputs_, activationBins_[layers], dense_.fold});
        denseSteps(denseInputs_, pooled, dense_.fold, dense_.wt, dense_.b, dense_.hidden,
                   out + (stepBase_ + pooledFrom) * dense_.hidden);
      }
      pooledTo_[l] = pooledTo;
    }
    held.dropTo(pooledTo_[l] * spec.timePool);
  }

  const std::span<const layer> layers_;
  const int64_t tpool_;
  const DenseLayer dense_;
  int64_t contextFirst_ = 0;  // the matrix's frame of input row 0
  std::vector<int64_t> activationRows_, activationBins_;
  int64_t stepBase_ = 0, keepFrom_ = 0, keepTo_ = 0;
  std::vector<int64_t> neededFrom_, neededTo_;
  std::vector<RowsInFlight> inFlight_;
  float* denseInputs_ = nullptr;   // the last layer's pooled rows, step-major
  std::vector<int64_t> pooledTo_;  // each layer's pooled rows computed so far
};

}  // namespace

void CNN::runChunk(const features::Matrix& m, int64_t first, int64_t chunk, int64_t margin,
                   int64_t cap, bool reference, float* out) const {
  const ChunkFrames frames = framesOfChunk(m.Frames, first, chunk, margin);
  if (reference) {
    runChunkReference(m, frames.ownFirst, frames.ownEnd, frames.contextFirst, frames.contextEnd,
                      cap, out);
    return;
  }
  BandedPass pass(layers_, tpool_, {denseWT_.data(), denseB_.data(), fold_, Hidden()});
  if (!pass.plan(frames, m.Bins, m.Frames / tpool_)) return;
  pass.run(m, h_.Mu, h_.Sd, out);
}

// The definition, one layer after the other over the whole chunk, with the
// reference kernels.
void CNN::runChunkReference(const features::Matrix& m, int64_t ownFirst, int64_t ownEnd,
                            int64_t contextFirst, int64_t contextEnd, int64_t cap,
                            float* out) const {
  const int64_t hidden = Hidden();
  const int64_t totalSteps = m.Frames / tpool_;
  // The activation, [channels][rows][bins], and a layer's convolution
  // before its pooling.
  std::vector<float> activation(static_cast<size_t>(cap)), convolved(static_cast<size_t>(cap));
  std::vector<float> denseInput(static_cast<size_t>(fold_));
  int64_t channels = 1, rows = contextEnd - contextFirst, bins = m.Bins;
  const float* input = m.Data.data() + contextFirst * bins;
  for (int64_t i = 0; i < rows * bins; ++i) activation[i] = (input[i] - h_.Mu) / h_.Sd;

  for (const layer& l : layers_) {
    conv3x3Ref(activation.data(), channels, rows, bins, l.w.data(), l.b.data(), l.out,
               convolved.data());
    channels = l.out;
    if (l.timePool == 1 && l.freqPool == 1) {
      std::swap(activation, convolved);
    } else {
      maxpoolRef(convolved.data(), channels, rows, bins, l.timePool, l.freqPool, activation.data());
      rows /= l.timePool;
      bins /= l.freqPool;
    }
  }

  // Local step j is global step j + contextFirst / tpool; a step is kept
  // only by the chunk that owns all of its frames.
  for (int64_t j = 0; j < rows; ++j) {
    const int64_t step = j + contextFirst / tpool_;
    if (step >= totalSteps || tpool_ * step < ownFirst || tpool_ * (step + 1) > ownEnd) continue;
    for (int64_t k = 0; k < channels; ++k) {
      for (int64_t f = 0; f < bins; ++f)
        denseInput[k * bins + f] = activation[(k * rows + j) * bins + f];
    }
    denseRef(denseInput.data(), fold_, denseW_.data(), denseB_.data(), hidden, out + step * hidden);
  }
}

Triple CNN::head(std::span<const float> steps, int64_t i, std::span<float> pooled) const {
  const int64_t hidden = Hidden();
  return head(steps, 0, hidden > 0 ? std::ssize(steps) / hidden : 0, i, pooled);
}

Triple CNN::head(std::span<const float> steps, int64_t first, int64_t totalSteps, int64_t i,
                 std::span<float> pooled) const {
  const int64_t hidden = Hidden();
  const int64_t firstStep = i * h_.Arch.Off / tpool_;
  const int64_t endStep = std::min(totalSteps, firstStep + h_.Arch.W / tpool_);
  std::fill(pooled.begin(), pooled.end(), 0.0f);
  for (int64_t s = firstStep; s < endStep; ++s) {
    const float* step = steps.data() + (s - first) * hidden;
    for (int64_t u = 0; u < hidden; ++u) pooled[u] = step[u] > pooled[u] ? step[u] : pooled[u];
  }
  Triple probs;
  for (int64_t k = 0; k < 3; ++k) {
    float logit = headB_[k];
    for (int64_t u = 0; u < hidden; ++u) logit = logit + pooled[u] * headW_[k * hidden + u];
    probs[k] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(logit))));
  }
  return probs;
}

std::vector<Triple> CNN::Windows(const features::Matrix& m, int64_t n) const {
  checkMatrix(m);
  std::vector<Triple> probs;
  if (n <= 0) return probs;
  const std::vector<float> fileSteps = steps(m);
  std::vector<float> pooled(static_cast<size_t>(Hidden()));
  probs.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) probs.push_back(head(fileSteps, i, pooled));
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
  const std::vector<float> fileSteps = steps(m);
  out.Probs.reserve(static_cast<size_t>(n));
  out.Feats.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::vector<float> pooled(static_cast<size_t>(Hidden()));
    out.Probs.push_back(head(fileSteps, i, pooled));
    out.Feats.push_back(std::move(pooled));
  }
  return out;
}

}  // namespace vorn::model
