// The chain every worker runs for one file: decode, front end, scoring,
// detection, clustering and labelling.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/header.h"
#include "cli/job.h"
#include "model/model.h"

namespace vorn::cli {

// The window length in seconds that clustering and labelling assume.
inline constexpr double kWindowSeconds = 5.0;

// Never fails in itself: every failure is returned in the result's err. A
// file whose annotation file already holds this detector's filter is not
// detected at all: the result carries the refusal instead.
result process(job j, const model::Model& model);

// The chain's intermediate values besides the result, for inspection tools.
struct Analysis {
  result r;
  std::vector<int64_t> starts;       // window starts in samples at 8000 Hz
  std::vector<model::Triple> probs;  // one per window
};

// process, keeping the window starts and probabilities; skipRefused
// selects the early refusal check.
Analysis analyse(job j, const model::Model& model, bool skipRefused);

// The sizes of the blocks a file goes through the chain in: its working
// memory is a few blocks, whatever its length.
struct BlockSizes {
  int64_t decodeFrames = int64_t{1} << 20;   // sample frames decoded at a time
  int64_t featureSamples = 16 * 1024 * 125;  // samples at 8000 Hz per spectrogram block
  int64_t chunkBatch = 1;  // the network's chunks go in whole batches of this many
  // The network runs on a thread of its own, beside the next block's decode
  // (pointless on one processor).
  bool overlap = false;
};

// The block sizes for a run with this many workers. A spectrogram block
// holds a whole number of the network's 1024-frame chunks for each worker
// (three each, at least 48 in all), so that idle workers helping with one
// long file finish a block's chunks together instead of waiting for the
// last one, and the stages between them are short.
BlockSizes BlockSizesFor(int workers);

// The memory in bytes that processing a file of this header takes at most
// with the given block sizes: a few blocks of every stage, and the window
// scores, which grow with the length but are a few hundred bytes per 2.5 s.
int64_t ProcessingCost(const audio::Header& h, const model::Model& model, int64_t fileBytes,
                       const BlockSizes& sizes);

// analyse with the given block sizes. A model that cannot score in blocks
// (not a BlockScorer), or features with PCEN compression, take
// analyseWhole.
Analysis analyseBlocks(job j, const model::Model& model, bool skipRefused, const BlockSizes& sizes);

// The chain over the whole file at once: its bytes, then all its samples,
// then its whole feature matrix. Gives the same result as analyse, in
// memory that grows with the file; the reference analyse is checked against.
Analysis analyseWhole(job j, const model::Model& model, bool skipRefused);

}  // namespace vorn::cli
