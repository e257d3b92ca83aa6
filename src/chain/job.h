// The records of one file before and after the chain: what the reader
// hands a worker, and what the worker hands the collector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/source.h"
#include "base/buffer.h"
#include "base/error.h"
#include "calls/call.h"
#include "dotdata/label.h"

namespace vorn::chain {

// One listed file as the reader hands it to a worker.
struct job {
  std::string path;  // as the walk listed it
  // The open file, read as it is processed; when null, data holds the
  // whole file instead.
  std::unique_ptr<audio::ByteSource> source;
  Buffer<uint8_t> data;      // the whole file; empty when reading failed or source is set
  std::optional<Error> err;  // the read error
  int64_t budgeted = 0;      // bytes held against the run's memory budget until processed
};

// One file's outcome as a worker hands it to the collector.
struct result {
  std::string path;
  std::optional<Error> err;  // why the file failed
  bool truncated = false;    // salvaged: a WAV whose data is cut short, a FLAC damaged or cut short
  std::optional<Error> salvage;  // when truncated: what ended the audio, the path first
  double duration = 0;       // seconds, as the container declares it
  int64_t rate = 0;          // the source's sample rate in Hz
  std::vector<calls::Call> calls;
  std::vector<dotdata::Label> labels;  // one per call, same order
  // The refusal the annotation write would meet whatever the calls (the
  // annotation file already holds this filter), found before detection
  // (calls and labels are then left empty: the file is finished already).
  std::optional<Error> refusal;
};

}  // namespace vorn::chain
