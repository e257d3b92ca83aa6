// What the collector keeps over a run: the counts of its summary, and when
// the progress line is next due.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dotdata/label.h"

namespace vorn::cli {

// The summary's key for a label: "Species" or "Species/CallType".
std::string labelKey(const dotdata::Label& label);

// The counts of a run's files and calls.
class Tally {
 public:
  // A file that failed, in processing or at its annotation write.
  void Failed() { ++failed_; }
  // A file whose annotation file already holds this detector's labels: an
  // earlier run finished it. Neither done nor failed, and its audio is not
  // counted.
  void AlreadyDone() { ++alreadyDone_; }
  // A file salvaged from a WAV whose data chunk is cut short; it is also
  // done or failed.
  void Truncated() { ++truncated_; }
  // A finished file: its audio in seconds, the labels of its calls, and
  // whether an annotation file was written for it.
  void Done(double audioSeconds, const std::vector<dotdata::Label>& labels, bool written);

  // Files done, already done or failed so far.
  int64_t Files() const { return done_ + alreadyDone_ + failed_; }
  // Seconds of audio in the files done.
  double AudioSeconds() const { return audioSeconds_; }

  // The summary printed at the end of a run that took elapsed nanoseconds.
  std::string Summary(bool dummy, std::string_view filter, int64_t elapsed, int workers) const;

 private:
  int64_t done_ = 0, alreadyDone_ = 0, failed_ = 0, truncated_ = 0, written_ = 0;
  double audioSeconds_ = 0;
  std::map<std::string, int64_t> calls_;  // by labelKey; std::string orders by bytes
};

// The progress line "\r<files>/<total> files  <factor>x realtime", at most
// once every half second.
class ProgressLine {
 public:
  static constexpr int64_t kEveryNanos = 500'000'000;

  // For a run of total files that started at start (nanoseconds).
  ProgressLine(int64_t start, int64_t total) : start_(start), total_(total) {}

  // After a file, at now: the line to show, or nothing when the last one
  // shown is less than kEveryNanos old. The first is always shown.
  std::optional<std::string> After(const Tally& tally, int64_t now);

 private:
  int64_t start_, total_;
  std::optional<int64_t> last_;
};

}  // namespace vorn::cli
