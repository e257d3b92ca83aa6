#include "chain/chain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "audio/audio.h"
#include "base/format.h"
#include "base/sys.h"
#include "base/workshare.h"
#include "calls/calls.h"
#include "dotdata/dotdata.h"
#include "features/settings.h"
#include "grid/grid.h"
#include "model/cnn.h"
#include "pipeline/blocks.h"
#include "pipeline/pipeline.h"
#include "resample/resample.h"

namespace vorn::chain {
namespace {

// The nearest window index; halves go away from zero, which absorbs the
// rounding of the divisions that produced the time.
int64_t windowIndex(double seconds, double step) {
  return static_cast<int64_t>(std::round(seconds / step));
}

// A model whose scores need the whole feature matrix at once: one that
// does not score in blocks, or PCEN compression, which links every frame to
// the one before through the whole recording.
bool wholeFile(const model::Model& model) {
  return !model.ScoresInBlocks() || model.Spec().Compress == "pcen";
}

// The analysis of a job as it starts: its path, and the reader's error.
Analysis begin(const job& j) {
  Analysis a;
  a.r.path = j.path;
  a.r.err = j.err;
  return a;
}

// What a decode leaves in the result: the error of a file that failed, or
// its duration and rate. False when it failed. For a salvaged WAV the error
// only announces the salvage.
bool recordDecode(const audio::Decoded& decoded, const std::optional<Error>& err, result& r) {
  if (err && !decoded.Truncated) {
    r.err = err;
    return false;
  }
  r.truncated = decoded.Truncated;
  if (decoded.Truncated) r.salvage = err;
  r.duration = decoded.Duration;
  r.rate = decoded.Rate;
  return true;
}

// What detection makes of the window scores: calls and their labels.
void detect(const model::Model& model, const std::vector<int64_t>& starts,
            const model::WindowScores& scores, result& r) {
  const features::Spec spec = model.Spec();
  const model::Rules rules = model.Rules();
  const double rate = static_cast<double>(spec.SampleRate);
  std::vector<double> times;
  const size_t scored = std::min(scores.Probs.size(), starts.size());
  for (size_t i = 0; i < scored; ++i) {
    // A probability that is not a number fails the comparison and never detects.
    if (static_cast<double>(scores.Probs[i][0]) >= rules.DetectorThreshold) {
      times.push_back(static_cast<double>(starts[i]) / rate);
    }
  }

  // The window grid in seconds at the model's rate.
  const double window = static_cast<double>(features::WindowSamples) / rate;
  const double step = static_cast<double>(features::StepSamples) / rate;
  r.calls = calls::Cluster(times, rules.GapMultiplier, rules.MinDetections, window);
  r.labels.reserve(r.calls.size());
  for (const calls::Call& call : r.calls) {
    const int64_t first = windowIndex(call.Start, step);
    const int64_t last = windowIndex(call.End - window, step);
    r.labels.push_back(model.LabelCall(scores, first, last));
  }
}

// The chain in blocks: the decoder hands samples over a block at a time,
// and each goes through the resampler and the spectrogram; the network
// takes each block of rows on a thread of its own while the next block is
// decoded, so that the front end's short stages overlap the network's
// long one. Two blocks of rows at most are alive.
class Chain final : public audio::SampleSink {
 public:
  Chain(const model::Model& model, const std::string& path, const EarlyRefusal& early,
        const BlockSizes& sizes)
      : model_(model), path_(path), early_(early), sizes_(sizes) {}
  ~Chain() override { join(); }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  bool Begin(int64_t rate, int64_t) override {
    // The order of the whole-file chain: a rate the front end refuses
    // fails the file before the early step is taken.
    Result<resample::Stream> resampler = resample::Stream::Open(rate);
    if (!resampler) {
      rateErr_ = resampler.error();
      return false;
    }
    if (early_) {
      if (auto refusal = early_(path_)) {
        refusal_ = std::move(refusal);
        return false;
      }
    }
    resampler_.emplace(std::move(*resampler));
    features_.emplace(model_.Spec(), sizes_.featureSamples);
    windows_ = model_.StreamScore(sizes_.chunkBatch);
    return true;
  }

  void Samples(std::span<const float> mono) override {
    resampler_->Push(mono, features_->Input());
    features_->Pushed(rows_[next_]);
    if (rows_[next_].Frames == 0) return;
    if (!sizes_.overlap) {
      windows_->Push(rows_[next_]);
      return;
    }
    join();               // the block before has left the other rows
    if (failed_) return;  // thrown once the decoder is done, in Finish
    // The network's thread shares its work through the worker's work share.
    WorkShare* share = CurrentWorkShare();
    const features::Matrix* rows = &rows_[next_];
    network_ = std::thread([this, share, rows] {
      UseWorkShare use(share);
      try {
        windows_->Push(*rows);
      } catch (...) {
        failed_ = std::current_exception();
      }
    });
    next_ ^= 1;
  }

  // After a decode without error: the starts and the scores of all windows.
  void Finish(std::vector<int64_t>& starts, model::WindowScores& scores) {
    resampler_->Finish(features_->Input());
    wait();
    features_->Finish(rows_[next_]);
    windows_->Push(rows_[next_]);
    starts = grid::Starts(features_->Samples());
    scores = windows_->Finish(std::ssize(starts));
  }

  bool Started() const { return windows_ != nullptr; }
  const std::optional<Error>& RateErr() const { return rateErr_; }
  std::optional<Error>& Refusal() { return refusal_; }

 private:
  void join() {
    if (network_.joinable()) network_.join();
  }
  // Waits for the network's thread; what it threw (out of memory) is
  // thrown here, on the worker's own thread, and never from inside the
  // decoder's callbacks.
  void wait() {
    join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

  const model::Model& model_;
  const std::string& path_;
  const EarlyRefusal& early_;
  const BlockSizes sizes_;
  std::optional<Error> rateErr_, refusal_;
  std::optional<resample::Stream> resampler_;
  std::optional<pipeline::FeatureStream> features_;
  std::unique_ptr<model::WindowStream> windows_;
  features::Matrix rows_[2];  // the one being filled, and the network's
  int next_ = 0;              // the one being filled
  std::thread network_;
  std::exception_ptr failed_;
};

// The sizes ProcessingCost counts with.

// Samples, features and time steps are 32-bit floats.
constexpr int64_t kFloatBytes = sizeof(float);
// The rate the front end works at: every recording is resampled to it.
constexpr int64_t kFrontEndRate = 8000;
// A FLAC stream of unknown length is taken to decode to at most this many
// times its size (the decoder's own first guess); a WAV file's frames are
// known.
constexpr int64_t kFlacExpansion = 8;
// The embedded model's dense width and time pooling: the network's time
// steps are hidden floats every tpool frames, and a window's pooled vector
// is hidden floats. Other models are counted as if they were the same.
constexpr int64_t kEmbeddedHidden = 64;
constexpr int64_t kEmbeddedTimePool = 4;
// The time steps' bytes per feature row.
constexpr int64_t kStepBytesPerFrame = kEmbeddedHidden * kFloatBytes / kEmbeddedTimePool;
// A window's three probabilities.
constexpr int64_t kProbsBytes = 3 * kFloatBytes;
// What the list of pooled vectors adds to each vector's floats: the vector
// itself and its heap block's header and rounding.
constexpr int64_t kPooledOverheadBytes = 48;
// A list that grows by doubling holds up to twice what it has been given.
constexpr int64_t kGrowth = 2;
// A FLAC frame holds at most 65535 samples, so a decoded block of whole
// frames runs up to this many past the block size.
constexpr int64_t kFlacFrameSamples = 65536;
// The inputs the resampler keeps beyond a block for the outputs that still
// read them: well above the inputs one output reads (the taps of a filter
// phase, a few hundred at most at the supported rates).
constexpr int64_t kResamplerKeptInputs = 4096;
// A recording padded to whole windows gains at most a window and a frame
// (no longer than a window, which the loader checks): two windows.
constexpr int64_t kPadWindows = 2;
// The network's chunk, in feature rows: the network keeps the rows of up to
// a batch of chunks waiting for the next block.
constexpr int64_t kChunkRows = model::CNN::kChunk;
// Besides those, the rows of the chunk under way with its margins on either
// side (kChunk + 2 kMargin = 1056), with some room.
constexpr int64_t kHeldRows = 1100;
static_assert(kHeldRows >= model::CNN::kChunk + 2 * model::CNN::kMargin);
// A block's time steps are counted as a quarter of kStepBytesPerFrame a
// row. kStepBytesPerFrame is already per row, so this divides by the time
// pool a second time: the network holds about rows * kStepBytesPerFrame
// bytes of steps for a block, four times what is counted.
constexpr int64_t kBlockStepsDivisor = 4;
// libFLAC's own memory: per channel, 8 bytes a sample of a largest frame
// (its 32-bit output and working buffers), and a mebibyte for the rest.
constexpr int64_t kFlacBytesPerChannelSample = 8;
constexpr int64_t kFlacStateBytes = int64_t{1} << 20;
// Allocator slack: an eighth on top of what the stages hold.
constexpr int64_t kSlackDivisor = 8;

}  // namespace

int64_t ProcessingCost(const audio::Header& h, const model::Model& model, int64_t fileBytes,
                       const BlockSizes& sizes) {
  const features::Spec spec = model.Spec();
  const int64_t channels = std::max(h.channels, 1);
  const int64_t width = std::max((h.bits + 7) / 8, 1);
  const int64_t rate = std::max(h.rate, 1);
  const bool flac = h.container == audio::Container::FLAC;
  int64_t frames = std::max<int64_t>(h.frames, 0);
  if (h.sizeUnknown && flac) frames = fileBytes * kFlacExpansion / (channels * width);
  // The recording's samples at the front end's rate, rounded up.
  const int64_t at8k = frames / rate * kFrontEndRate + frames % rate * kFrontEndRate / rate + 1;
  const int64_t bins = spec.Bins(), hop = std::max<int64_t>(spec.Hop, 1);
  // A window's scores: its probabilities and its pooled vector, for every
  // window of the grid (and one more).
  const int64_t windows = at8k / features::StepSamples + 2;
  const int64_t scores =
      windows * (kProbsBytes + kPooledOverheadBytes + kEmbeddedHidden * kFloatBytes);
  if (wholeFile(model)) {
    // The whole file, its samples, at 8000 Hz twice (resampled, padded),
    // the matrix and the network's time steps.
    const int64_t rows = at8k / hop + 1;
    return fileBytes + frames * kFloatBytes + at8k * 2 * kFloatBytes +
           rows * (bins * kFloatBytes + kStepBytesPerFrame) + scores;
  }
  // A decoded block gathers whole FLAC frames; no block is longer than the
  // file.
  const int64_t block = std::min(sizes.decodeFrames + (flac ? kFlacFrameSamples : 0), frames + 1);
  const int64_t fresh = block * kFrontEndRate / rate + 1;  // 8000 Hz samples of one block
  // The spectrogram's samples: a block of them and what one decoded block
  // adds, or the whole recording with its padding when it is shorter; the
  // list grows by doubling.
  const int64_t feature =
      std::min(sizes.featureSamples + fresh, at8k + kPadWindows * features::WindowSamples);
  const int64_t rows = feature / hop + 1;
  // A block's bytes and samples.
  const int64_t decoded = block * channels * width + block * kFloatBytes;
  // The resampler's inputs, growing, and its scratch.
  const int64_t resampler =
      (rate == kFrontEndRate ? 0 : kGrowth * (block + kResamplerKeptInputs) * kFloatBytes) +
      fresh * kFloatBytes;
  // The spectrogram's samples grow by doubling; the rows of a block, and
  // those the network keeps (a batch of chunks may wait for the next block).
  const int64_t spectrogram =
      static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(feature))) * kFloatBytes +
      rows * bins * kFloatBytes +
      (rows + kHeldRows + sizes.chunkBatch * kChunkRows) * bins * kFloatBytes;
  const int64_t network = rows * kStepBytesPerFrame / kBlockStepsDivisor;  // a block's time steps
  int64_t bytes = decoded + resampler + spectrogram + network;
  if (flac) {  // the FLAC decoder's own
    bytes += channels * kFlacFrameSamples * kFlacBytesPerChannelSample + kFlacStateBytes;
  }
  return bytes + bytes / kSlackDivisor + scores;  // and allocator slack
}

BlockSizes BlockSizesFor(int workers) {
  const int64_t n = std::max(workers, 1);
  const int64_t chunks = n * std::max<int64_t>(3, (48 + n / 2) / n);
  BlockSizes b;
  b.featureSamples = chunks * 1024 * features::StepSamples / 160;
  b.chunkBatch = n;
  b.overlap = n > 1;
  return b;
}

EarlyRefusal CheckRerun(const model::Model& model) {
  if (model.Dummy()) return {};
  return [filter = model.Filter()](const std::string& path) -> std::optional<Error> {
    if (auto done = dotdata::FilterRefusal(path, filter)) return done;
    return dotdata::WriteRefusal(path);
  };
}

Analysis analyse(job j, const model::Model& model, const EarlyRefusal& early) {
  static const BlockSizes sizes = BlockSizesFor(NumCPU());
  return analyseBlocks(std::move(j), model, early, sizes);
}

Analysis analyseBlocks(job j, const model::Model& model, const EarlyRefusal& early,
                       const BlockSizes& sizes) {
  if (wholeFile(model)) return analyseWhole(std::move(j), model, early);
  Analysis a = begin(j);
  if (a.r.err) return a;
  result& r = a.r;
  std::unique_ptr<audio::ByteSource> bytes;
  if (!j.source) bytes = std::make_unique<audio::SpanSource>(j.data);
  audio::ByteSource& source = j.source ? *j.source : *bytes;

  Chain chain(model, j.path, early, sizes);
  auto [decoded, decodeErr] = audio::DecodeSource(source, j.path, chain, sizes.decodeFrames);
  // The file is no longer needed: close it, or free its bytes.
  j.source.reset();
  bytes.reset();
  Buffer<uint8_t>().swap(j.data);
  if (!recordDecode(decoded, decodeErr, r)) return a;
  if (chain.RateErr()) {
    r.err = Errorf("%s: %w", j.path, *chain.RateErr());
    return a;
  }
  if (chain.Refusal()) {
    r.refusal = std::move(chain.Refusal());
    return a;
  }

  model::WindowScores scores;
  chain.Finish(a.starts, scores);
  detect(model, a.starts, scores, r);
  a.probs = std::move(scores.Probs);
  return a;
}

Analysis analyseWhole(job j, const model::Model& model, const EarlyRefusal& early) {
  Analysis a = begin(j);
  if (a.r.err) return a;
  result& r = a.r;
  if (j.source) {
    // The whole-file chain reads the whole file first.
    Buffer<uint8_t> data(static_cast<size_t>(j.source->Size()));
    if (auto err = j.source->ReadAt(0, data)) {
      r.err = err;
      return a;
    }
    j.source.reset();
    j.data = std::move(data);
  }

  auto [decoded, decodeErr] = audio::DecodeBytes(j.data, j.path);
  // The file's bytes are no longer needed; free them before the front end.
  Buffer<uint8_t>().swap(j.data);
  if (!recordDecode(decoded, decodeErr, r)) return a;

  // A rate the front end refuses fails the file before the early step, as
  // in blocks.
  if (early && !resample::CheckRate(decoded.Rate)) {
    if (auto refusal = early(j.path)) {
      r.refusal = std::move(refusal);
      return a;
    }
  }

  const features::Spec spec = model.Spec();
  auto grid = pipeline::Features(std::move(decoded), spec);
  if (!grid) {
    r.err = Errorf("%s: %w", j.path, grid.error());
    return a;
  }
  const features::Matrix& matrix = grid->Matrix;
  a.starts = std::move(grid->Starts);
  const auto windows = static_cast<int64_t>(a.starts.size());

  model::WindowScores scores = model.Score(matrix, windows);
  detect(model, a.starts, scores, r);
  a.probs = std::move(scores.Probs);
  return a;
}

}  // namespace vorn::chain
