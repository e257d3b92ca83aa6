// The forward pass of CNN::steps and the window outputs of Windows and
// WindowFeats, over a matrix that arrives in blocks of rows.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/sys.h"
#include "base/workshare.h"
#include "model/cnn.h"

namespace vorn::model {

// The chunks are those of steps: chunk k owns frames [k kChunk, (k + 1)
// kChunk) and reads kMargin frames on either side, clipped to the matrix,
// so once its rows (or the end of the matrix) are there it is computed
// exactly as over the whole matrix. A window is pooled once all of its
// steps are there.
class CNN::Stream final : public WindowStream {
 public:
  Stream(const CNN& net, bool feats, int64_t batch)
      : net_(net), feats_(feats), batch_(std::max<int64_t>(batch, 1)) {
    rows_.Bins = net.h_.Arch.Bins;
  }

  void Push(const features::Matrix& rows) override {
    append(rows);
    // Chunks whose rows, with the margin after them, have all come.
    const int64_t haveFrames = rowsFrom_ + rows_.Frames;
    const int64_t ready = std::max<int64_t>(0, (haveFrames - kMargin) / kChunk);
    // Whole batches only; the rest waits for the next block.
    run(nextChunk_ + (ready - nextChunk_) / batch_ * batch_, false);
    pool(false);
  }

  WindowScores Finish(int64_t n) override {
    const int64_t frames = rowsFrom_ + rows_.Frames;
    totalSteps_ = frames / net_.tpool_;
    run((totalSteps_ * net_.tpool_ + kChunk - 1) / kChunk, true);
    windowsAsked_ = n;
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

  // Chunks nextChunk_ .. upTo - 1 from the rows kept, which begin at
  // rowsFrom_, the first frame chunk nextChunk_ reads (a multiple of tpool,
  // as kChunk and kMargin are). At the end the kept rows reach the end of
  // the matrix.
  void run(int64_t upTo, bool atEnd) {
    if (upTo <= nextChunk_) return;
    const int64_t keptSteps = rows_.Frames / net_.tpool_;
    runChunks(upTo, keptSteps);
    // The steps the chunks own: up to the last chunk's end, or every step
    // of the matrix at the end.
    const int64_t stepsTo =
        atEnd ? totalSteps_
              : std::min(rowsFrom_ / net_.tpool_ + keptSteps, upTo * kChunk / net_.tpool_);
    appendSteps(stepsTo);
    nextChunk_ = upTo;
    if (!atEnd) dropReadRows();
  }

  // Runs chunks nextChunk_ .. upTo - 1 into chunkSteps_: the steps of the
  // kept rows (keptSteps of them), numbered from the kept rows' first
  // step. Every step appendSteps reads is written by its chunk; the vector
  // is kept from block to block.
  void runChunks(int64_t upTo, int64_t keptSteps) {
    chunkSteps_.resize(static_cast<size_t>(keptSteps * net_.Hidden()));
    if (keptSteps == 0) return;
    std::vector<float>& chunkSteps = chunkSteps_;
    const int64_t cap = net_.chunkCap(rows_.Frames, rows_.Bins, kChunk, kMargin);
    const int64_t firstChunk = nextChunk_;
    ParallelFor(upTo - firstChunk, [&](int64_t k) {
      net_.runChunk(rows_, (firstChunk + k) * kChunk - rowsFrom_, kChunk, kMargin, cap, false,
                    chunkSteps.data());
    });
  }

  // Appends to steps_ the chunks' steps not there yet, up to step stepsTo.
  void appendSteps(int64_t stepsTo) {
    const int64_t hidden = net_.Hidden(), keptFirstStep = rowsFrom_ / net_.tpool_;
    for (int64_t step = haveSteps(); step < stepsTo; ++step) {
      const float* vec = chunkSteps_.data() + (step - keptFirstStep) * hidden;
      steps_.insert(steps_.end(), vec, vec + hidden);
    }
  }

  // Drops the rows before the next chunk's margin, which are never read
  // again.
  void dropReadRows() {
    const int64_t keepFrom = std::max<int64_t>(0, nextChunk_ * kChunk - kMargin);
    if (keepFrom <= rowsFrom_) return;
    const int64_t drop = std::min(keepFrom - rowsFrom_, rows_.Frames);
    rows_.Data.erase(rows_.Data.begin(), rows_.Data.begin() + drop * rows_.Bins);
    rows_.Frames -= drop;
    rowsFrom_ += drop;
  }

  // Pools the windows whose steps have all come (at the end: the first n).
  void pool(bool atEnd) {
    const int64_t hidden = net_.Hidden(), tpool = net_.tpool_;
    const int64_t offsetSteps = net_.h_.Arch.Off / tpool, windowSteps = net_.h_.Arch.W / tpool;
    const int64_t have = haveSteps();
    const int64_t totalSteps = atEnd ? totalSteps_ : INT64_MAX;
    std::vector<float> pooled(static_cast<size_t>(hidden));
    for (;; ++nextWindow_) {
      const int64_t i = nextWindow_;
      if (atEnd ? i >= windowsAsked_ : i * offsetSteps + windowSteps > have) break;
      const Triple probs = net_.head(steps_, stepsFrom_, totalSteps, i, pooled);
      out_.Probs.push_back(probs);
      if (feats_) out_.Feats.push_back(pooled);
    }
    if (atEnd) return;
    // Steps before the next window's first are never read again.
    const int64_t keepFrom = nextWindow_ * offsetSteps;
    if (keepFrom > stepsFrom_) {
      const int64_t drop = std::min(keepFrom - stepsFrom_, std::ssize(steps_) / hidden);
      steps_.erase(steps_.begin(), steps_.begin() + drop * hidden);
      stepsFrom_ += drop;
    }
  }

  // The steps that have come: steps_ holds them from stepsFrom_ on.
  int64_t haveSteps() const {
    return stepsFrom_ + std::ssize(steps_) / std::max<int64_t>(net_.Hidden(), 1);
  }

  const CNN& net_;
  const bool feats_;
  const int64_t batch_;
  features::Matrix rows_;  // rows from frame rowsFrom_ on
  int64_t rowsFrom_ = 0;
  int64_t nextChunk_ = 0;
  std::vector<float> chunkSteps_;  // the steps of the chunks being run
  std::vector<float> steps_;       // steps from stepsFrom_ on
  int64_t stepsFrom_ = 0;
  int64_t nextWindow_ = 0;
  int64_t totalSteps_ = 0;    // the matrix's steps, known at the end
  int64_t windowsAsked_ = 0;  // Finish's n
  WindowScores out_;
};

std::unique_ptr<WindowStream> CNN::StreamWindows(bool feats, int64_t batch) const {
  return std::make_unique<Stream>(*this, feats, batch);
}

}  // namespace vorn::model
