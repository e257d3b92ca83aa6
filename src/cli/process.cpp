#include "cli/process.h"

#include <algorithm>
#include <cmath>

#include "audio/audio.h"
#include "base/format.h"
#include "calls/calls.h"
#include "dotdata/dotdata.h"
#include "features/settings.h"
#include "pipeline/pipeline.h"
#include "resample/resample.h"

namespace vorn::cli {
namespace {

// The nearest window index; halves go away from zero, which absorbs the
// rounding of the divisions that produced the time.
int64_t windowIndex(double seconds, double step) {
  return static_cast<int64_t>(std::round(seconds / step));
}

}  // namespace

result process(job j, const model::Model& model) { return analyse(std::move(j), model, true).r; }

Analysis analyse(job j, const model::Model& model, bool skipRefused) {
  Analysis a;
  result& r = a.r;
  r.path = j.path;
  if (j.err) {
    r.err = j.err;
    return a;
  }

  auto [decoded, decodeErr] = audio::DecodeBytes(j.data, j.path);
  // The file's bytes are no longer needed; free them before the front end.
  Buffer<uint8_t>().swap(j.data);
  if (decodeErr && !decoded.Truncated) {
    r.err = decodeErr;
    return a;
  }
  // For a salvaged WAV the error only announces the salvage.
  r.truncated = decoded.Truncated;
  r.duration = decoded.Duration;
  r.rate = decoded.Rate;

  // A second run over a folder would detect every finished file again only
  // to have its annotation write refused; an annotation file that already
  // holds this filter is refused whatever the calls, so the front end and
  // the network are skipped. Other refusals are met at the write, and only
  // when there are calls. A rate the front end refuses fails the file
  // first, as on the full path.
  if (skipRefused && !model.Dummy() && !resample::CheckRate(decoded.Rate)) {
    if (auto refusal = dotdata::FilterRefusal(j.path, model.Filter())) {
      r.refusal = std::move(refusal);
      return a;
    }
  }

  const features::Spec spec = model.Spec();
  const model::Rules rules = model.Rules();
  auto grid = pipeline::Features(std::move(decoded), spec);
  if (!grid) {
    r.err = Errorf("%s: %w", j.path, grid.error());
    return a;
  }
  const features::Matrix& matrix = grid->Matrix;
  a.starts = std::move(grid->Starts);
  const std::vector<int64_t>& starts = a.starts;
  const auto windows = static_cast<int64_t>(starts.size());

  const auto* labeler = dynamic_cast<const model::CallLabeler*>(&model);
  const bool callHead = labeler != nullptr && labeler->HasCallHead();
  model::WindowScores scores;
  if (callHead) {
    scores = labeler->WindowFeats(matrix, windows);
  } else {
    scores.Probs = model.Windows(matrix, windows);
  }

  const double rate = static_cast<double>(spec.SampleRate);
  std::vector<double> times;
  const size_t scored = std::min(scores.Probs.size(), starts.size());
  for (size_t i = 0; i < scored; ++i) {
    // A probability that is not a number fails the comparison and never detects.
    if (static_cast<double>(scores.Probs[i][0]) >= rules.DetectorThreshold) {
      times.push_back(static_cast<double>(starts[i]) / rate);
    }
  }

  r.calls = calls::Cluster(times, rules.GapMultiplier, rules.MinDetections, kWindowSeconds);
  const double step = static_cast<double>(features::StepSamples) / rate;
  r.labels.reserve(r.calls.size());
  for (const calls::Call& call : r.calls) {
    const int64_t first = windowIndex(call.Start, step);
    const int64_t last = windowIndex(call.End - kWindowSeconds, step);
    r.labels.push_back(callHead ? labeler->LabelFeats(scores.Probs, scores.Feats, first, last)
                                : model.Label(matrix, scores.Probs, first, last));
  }
  a.probs = std::move(scores.Probs);
  return a;
}

}  // namespace vorn::cli
