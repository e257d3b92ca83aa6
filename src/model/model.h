// What the rest of the program sees of a detector model: the Model
// interface every model offers, with one entry for scoring windows (whole,
// or in blocks through a WindowStream) and one for labelling a call. A model
// is only read once loaded, so any number of workers share one instance
// without locks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dotdata/label.h"
#include "features/matrix.h"
#include "features/settings.h"

namespace vorn::model {

// Clustering and labelling settings carried by the model header.
struct Rules {
  double DetectorThreshold = 0;  // a window detects when its kiwi probability is at least this
  int64_t GapMultiplier = 0;     // largest gap between detections of one call, in window lengths
  int64_t MinDetections = 0;     // a call needs more detections than this
  int64_t TopK = 0;              // how many of a call's best windows are averaged
  double NotKiwiBelow = 0;       // averaged kiwi score below this: "Don't Know"
  double DuetAtLeast = 0;        // averaged female and male both at least this: duet
};

inline constexpr Rules DefaultRules{0.5, 3, 1, 2, 0.947, 0.9};

// [kiwi, female, male] probabilities of one window.
using Triple = std::array<float, 3>;

// Probabilities and pooled feature vectors (hidden floats each), one per window.
struct WindowScores {
  std::vector<Triple> Probs;
  std::vector<std::vector<float>> Feats;
};

// Scores the windows of one file while its feature matrix arrives in
// blocks of rows, keeping only the rows and time steps later windows need.
class WindowStream {
 public:
  virtual ~WindowStream() = default;
  // The next rows of the matrix, in order, with the model's bin count.
  virtual void Push(const features::Matrix& rows) = 0;
  // The matrix has ended: the scores of the first n windows, those of the
  // model's Score over the whole matrix, bit for bit.
  virtual WindowScores Finish(int64_t n) = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // A trial model: the driver detects but writes no annotation files.
  virtual bool Dummy() const = 0;
  // The detector filter name every written label carries.
  virtual std::string Filter() const = 0;
  virtual model::Rules Rules() const = 0;
  virtual features::Spec Spec() const = 0;

  // The scores of the first n windows of the matrix: one probability triple
  // each, and each window's pooled feature vector when LabelCall reads them.
  virtual WindowScores Score(const features::Matrix& m, int64_t n) const = 0;
  // Whether StreamScore gives a stream: a model without one scores whole
  // matrices only.
  virtual bool ScoresInBlocks() const { return false; }
  // The scores of Score while the matrix arrives in blocks; null unless
  // ScoresInBlocks. Before the end the network's work goes in whole batches
  // of batch parts (one per worker that may help, say), so that they all
  // finish together.
  virtual std::unique_ptr<WindowStream> StreamScore(int64_t /*batch*/) const { return nullptr; }
  // Labels a call from the scores of windows first..last (inclusive).
  virtual dotdata::Label LabelCall(const WindowScores& scores, int64_t first,
                                   int64_t last) const = 0;
};

}  // namespace vorn::model

namespace vorn::model {

// Loads the model file that travels inside the executable.
Result<std::unique_ptr<const Model>> loadEmbedded();

}  // namespace vorn::model
