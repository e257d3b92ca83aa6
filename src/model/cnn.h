// The loaded detector network: a stack of 3x3 convolutions with max
// pooling, a dense layer per pooled time step, a temporal max over each
// window and a three-unit logistic output, plus the optional call head.
// What a model file holds and how it is checked: docs/model-format.md.
#pragma once

#include <cstdint>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/header.h"
#include "model/model.h"

namespace vorn::model {

// One convolution layer and the pooling after it.
struct layer {
  int64_t in = 0;         // input channels
  int64_t out = 0;        // output channels
  int64_t timePool = 1;   // time pool factor
  int64_t freqPool = 1;   // frequency pool factor
  std::vector<float> w;   // [out][in][3][3]
  std::vector<float> wp;  // w in the order of the fused kernels (packConv)
  std::vector<float> b;   // [out]
};

class CNN final : public Model {
 public:
  // Model
  bool Dummy() const override { return h_.Dummy; }
  std::string Filter() const override { return h_.Filter; }
  model::Rules Rules() const override { return rules_; }
  features::Spec Spec() const override { return h_.Spec; }
  // WindowFeats with a call head (which labels from the pooled vectors),
  // Windows' probabilities alone without one.
  WindowScores Score(const features::Matrix& m, int64_t n) const override;
  bool ScoresInBlocks() const override { return true; }
  std::unique_ptr<WindowStream> StreamScore(int64_t batch) const override {
    return StreamWindows(HasCallHead(), batch);
  }
  // LabelFeats.
  dotdata::Label LabelCall(const WindowScores& scores, int64_t first, int64_t last) const override {
    return LabelFeats(scores.Probs, scores.Feats, first, last);
  }

  // One probability triple for each of the first n windows of the matrix.
  std::vector<Triple> Windows(const features::Matrix& m, int64_t n) const;
  // The probabilities of Windows and each window's pooled feature vector.
  WindowScores WindowFeats(const features::Matrix& m, int64_t n) const;
  // Windows or WindowFeats (feats) while the matrix arrives in blocks of
  // rows; batch as for StreamScore.
  std::unique_ptr<WindowStream> StreamWindows(bool feats, int64_t batch = 1) const;
  // Labels a call from the probabilities of windows first..last (inclusive)
  // by the rules; the matrix is never read.
  dotdata::Label Label(const features::Matrix& m, std::span<const Triple> probs, int64_t first,
                       int64_t last) const;
  bool HasCallHead() const { return h_.CallHead.has_value(); }
  // Labels a call by the call head from the feature vectors of windows
  // first..last (inclusive), or by the rules from their probabilities
  // without one.
  dotdata::Label LabelFeats(std::span<const Triple> probs,
                            std::span<const std::vector<float>> feats, int64_t first,
                            int64_t last) const;

  std::string Name() const { return h_.Name; }

  // The header exactly as read, and the values derived from it.
  const header& Header() const { return h_; }
  const std::vector<layer>& Layers() const { return layers_; }
  const std::vector<float>& DenseW() const { return denseW_; }  // [hidden][fold]
  const std::vector<float>& DenseB() const { return denseB_; }
  const std::vector<float>& HeadW() const { return headW_; }  // [3][hidden]
  const std::vector<float>& HeadB() const { return headB_; }
  int64_t Fold() const { return fold_; }    // dense input width: fF * cOut
  int64_t TPool() const { return tpool_; }  // product of the time pool factors
  int64_t COut() const { return cOut_; }    // channels of the last layer
  int64_t FF() const { return fF_; }        // bins after the last pooling
  int64_t Hidden() const { return h_.Arch.Hidden; }

  // The time-step vectors of the whole matrix (Frames / tpool steps of
  // hidden floats, step-major), computed chunk by chunk with chunk frames of
  // the chunk's own and margin frames of context on either side. reference
  // selects the reference kernels, for tests.
  std::vector<float> steps(const features::Matrix& m, int64_t chunk = kChunk,
                           int64_t margin = kMargin, bool reference = false) const;

  static constexpr int64_t kChunk = 1024;
  static constexpr int64_t kMargin = 16;

 private:
  friend Result<CNN> loadCNN(std::istream& in, bool anyChunkGeometry);

  header h_;
  model::Rules rules_;
  std::vector<layer> layers_;
  std::vector<float> denseW_, denseB_, headW_, headB_;
  int64_t fold_ = 0, tpool_ = 0, cOut_ = 0, fF_ = 0;
  // The dense weights transposed to [fold][hidden], so the layer can run
  // across units; each unit still sums its inputs in order.
  std::vector<float> denseWT_;

  void checkMatrix(const features::Matrix& m) const;
  // The steps of the chunk whose own frames start at first, into out (the
  // steps of the whole matrix); cap is the largest activation in floats.
  void runChunk(const features::Matrix& m, int64_t first, int64_t chunk, int64_t margin,
                int64_t cap, bool reference, float* out) const;
  // The same with the reference kernels, layer after layer over the whole
  // chunk: own frames ownFirst .. ownEnd - 1, read with context from
  // contextFirst to contextEnd - 1.
  void runChunkReference(const features::Matrix& m, int64_t ownFirst, int64_t ownEnd,
                         int64_t contextFirst, int64_t contextEnd, int64_t cap, float* out) const;
  // Window i's pooled vector (hidden floats) into out, and its probabilities.
  Triple head(std::span<const float> steps, int64_t i, std::span<float> pooled) const;
  // The same from the steps of a file of totalSteps steps of which steps
  // holds those from step first on (all that window i reads).
  Triple head(std::span<const float> steps, int64_t first, int64_t totalSteps, int64_t i,
              std::span<float> pooled) const;
  // The largest activation of a chunk in floats, for a matrix of frames rows.
  int64_t chunkCap(int64_t frames, int64_t bins, int64_t chunk, int64_t margin) const;

  // StreamWindows' scorer (stream.cpp).
  class Stream;
};

// The source's end-of-data errors, wrapped by the loader's messages: EOF
// when the source ended before a read delivered any byte, unexpected EOF
// when it ended part way.
inline const Error ErrEOF{"EOF"};
inline const Error ErrUnexpectedEOF{"unexpected EOF"};

// Reads one model file from the source, strictly front to back, up to the
// end of its last tensor; bytes after that are left unread.
Result<CNN> LoadCNN(std::istream& in);

// LoadCNN without refusing a time pooling or a depth that the chunked
// forward pass cannot run exactly as one pass over the whole matrix; for
// tests that compare the forward pass's own paths on any architecture the
// format allows.
Result<CNN> LoadCNNAnyChunkGeometry(std::istream& in);

// The loader behind both.
Result<CNN> loadCNN(std::istream& in, bool anyChunkGeometry);

}  // namespace vorn::model
