// The forward pass over a whole feature matrix and the window outputs.
//
// The convolutional stack runs on chunks of the matrix with a margin of
// context frames on both sides, so its working memory is bounded by the
// chunk; only the hidden-wide time-step vectors are kept for the whole
// file. All windows then pool those vectors, so the convolution work of
// overlapping windows is shared.
#include <algorithm>
#include <cmath>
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

  // Room for any activation of a chunk.
  const int64_t spanFrames = std::min(m.Frames, chunk + 2 * margin);
  int64_t cap = spanFrames * bins;
  for (int64_t T = spanFrames, F = bins; const layer& l : layers_) {
    cap = std::max(cap, l.out * T * F);
    T /= l.pt;
    F /= l.pf;
  }
  // Chunks are independent and write disjoint steps, so idle workers may
  // take some of them (a long recording then uses every core); the result
  // is the same whoever computes which chunk.
  const int64_t chunks = (T1 * tpool_ + chunk - 1) / chunk;
  ParallelFor(chunks, [&](int64_t i) {
    runChunk(m, i * chunk, chunk, margin, cap, reference, out.data());
  });
  return out;
}

void CNN::runChunk(const features::Matrix& m, int64_t s, int64_t chunk, int64_t margin, int64_t cap,
                   bool reference, float* out) const {
  const int64_t hidden = Hidden(), bins = m.Bins;
  const int64_t T1 = m.Frames / tpool_;
  // Each thread keeps its buffers from chunk to chunk; a layer reads one
  // activation buffer and writes the other.
  thread_local std::vector<float> a, b, v;
  if (std::ssize(a) < cap) a.resize(static_cast<size_t>(cap));
  if (std::ssize(b) < cap) b.resize(static_cast<size_t>(cap));
  if (std::ssize(v) < fold_) v.resize(static_cast<size_t>(fold_));

  const int64_t e = std::min(m.Frames, s + chunk);
  const int64_t c = std::max<int64_t>(0, s - margin);
  const int64_t d = std::min(m.Frames, e + margin);
  int64_t C = 1, T = d - c, F = bins;
  const float* x = m.Data.data() + c * bins;
  for (int64_t i = 0; i < T * F; ++i) a[i] = (x[i] - h_.Mu) / h_.Sd;

  for (const layer& l : layers_) {
    (reference ? conv3x3Ref : conv3x3)(a.data(), C, T, F, l.w.data(), l.b.data(), l.out, b.data());
    C = l.out;
    if (l.pt == 1 && l.pf == 1) {
      std::swap(a, b);
    } else {
      maxpool(b.data(), C, T, F, l.pt, l.pf, a.data());
      T /= l.pt;
      F /= l.pf;
    }
  }

  // Local step j is global step j + c / tpool; a step is kept only by the
  // chunk that owns all of its frames.
  for (int64_t j = 0; j < T; ++j) {
    const int64_t g = j + c / tpool_;
    if (g >= T1 || tpool_ * g < s || tpool_ * (g + 1) > e) continue;
    for (int64_t k = 0; k < C; ++k) {
      for (int64_t f = 0; f < F; ++f) v[k * F + f] = a[(k * T + j) * F + f];
    }
    float* h = out + g * hidden;
    if (reference) {
      denseRef(v.data(), fold_, denseW_.data(), denseB_.data(), hidden, h);
    } else {
      dense(v.data(), fold_, denseWT_.data(), denseB_.data(), hidden, h);
    }
  }
}

Triple CNN::head(std::span<const float> steps, int64_t i, std::span<float> pooled) const {
  const int64_t hidden = Hidden();
  const int64_t T1 = hidden > 0 ? std::ssize(steps) / hidden : 0;
  const int64_t p = i * h_.Arch.Off / tpool_;
  const int64_t q = std::min(T1, p + h_.Arch.W / tpool_);
  std::fill(pooled.begin(), pooled.end(), 0.0f);
  for (int64_t s = p; s < q; ++s) {
    const float* st = steps.data() + s * hidden;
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
