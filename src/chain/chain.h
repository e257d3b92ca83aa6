// The chain every worker runs for one file: decode, front end, scoring,
// detection, clustering and labelling.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/header.h"
#include "base/error.h"
#include "chain/job.h"
#include "model/model.h"

namespace vorn::chain {

// A step the chain takes once the file's rate is known to be one the front
// end takes, and before any sample goes through it: a refusal it returns
// ends the file there, in the result's refusal (calls and labels empty).
using EarlyRefusal = std::function<std::optional<Error>(const std::string& path)>;

// The checks before detection. A second run over a folder would detect
// every finished file again only to have its annotation write refused; an
// annotation file that already holds the model's filter is refused whatever
// the calls, and that is known from the annotation file alone, so the front
// end and the network are skipped (the refusal wraps
// dotdata::ErrAlreadyDone). Likewise a recording whose annotation file
// cannot be written beside it (dotdata::WriteRefusal) fails here, before
// its calls are found only to be lost. Other refusals are met at the
// write, and only when there are calls. A dummy model writes nothing and
// refuses nothing here.
EarlyRefusal CheckRerun(const model::Model& model);

// The chain's intermediate values besides the result, for inspection tools.
struct Analysis {
  result r;
  std::vector<int64_t> starts;       // window starts in samples at 8000 Hz
  std::vector<model::Triple> probs;  // one per window
};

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

// Never fails in itself: every failure is returned in the result's err.
// The chain in blocks of the sizes for one worker per processor the process
// may use; early, when set, is taken as described for EarlyRefusal.
Analysis analyse(job j, const model::Model& model, const EarlyRefusal& early = {});

// analyse with the given block sizes. A model that does not score in
// blocks, or features with PCEN compression, take analyseWhole.
Analysis analyseBlocks(job j, const model::Model& model, const EarlyRefusal& early,
                       const BlockSizes& sizes);

// The chain over the whole file at once: its bytes, then all its samples,
// then its whole feature matrix. Gives the same result as analyseBlocks, in
// memory that grows with the file; the reference the block chain is checked
// against.
Analysis analyseWhole(job j, const model::Model& model, const EarlyRefusal& early = {});

}  // namespace vorn::chain
