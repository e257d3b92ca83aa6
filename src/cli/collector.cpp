/*
 * Adds finished files to running counts and turns them into text: a progress line while the run
 * goes, a summary at its end. Both divide total audio by elapsed time, so the realtime factor
 * covers all workers together. Nothing here locks, so concurrent calls on one object need outside
 * ordering.
 */
#include "cli/collector.h"

#include "base/format.h"

namespace vorn::cli {
namespace {

// Seconds as whole seconds plus the remaining nanoseconds, so the factor
// does not depend on how the clock's count is split.
double seconds(int64_t nanos) {
  return static_cast<double>(nanos / 1'000'000'000) +
         static_cast<double>(nanos % 1'000'000'000) / 1e9;
}

}  // namespace

std::string labelKey(const dotdata::Label& label) {
  if (label.CallType.empty()) return label.Species;
  return label.Species + "/" + label.CallType;
}

void Tally::Done(double audioSeconds, const std::vector<dotdata::Label>& labels, bool written) {
  audioSeconds_ += audioSeconds;
  if (written) ++written_;
  // A new key starts at zero; two Kiwi/Male labels in one file add 2.
  for (const auto& label : labels) ++calls_[labelKey(label)];
  ++done_;
}

std::string Tally::Summary(bool dummy, std::string_view filter, int64_t elapsed,
                           int workers) const {
  std::string s;
  if (dummy) s += "dummy model: no .data written\n";
  s += Format("model: %s\n", filter);
  s += Format("files: %d done, %d already done, %d failed, %d truncated; .data written: %d\n",
              done_, alreadyDone_, failed_, truncated_, written_);
  s += Format("audio: %.1f hours\n", audioSeconds_ / 3600);
  int64_t calls = 0;
  for (const auto& [key, count] : calls_) calls += count;
  s += Format("calls: %d", calls);
  for (const auto& [key, count] : calls_) s += Format("  %s %d", key, count);
  s += "\n";
  // 4260 s of audio in 16 s prints 266x.
  s += Format("elapsed: %s  (%.0fx realtime, %d workers)\n", DurationText(RoundToMillis(elapsed)),
              audioSeconds_ / seconds(elapsed), workers);
  return s;
}

std::optional<std::string> ProgressLine::After(const Tally& tally, int64_t now) {
  if (last_ && now - *last_ < kEveryNanos) return std::nullopt;
  // Moves only when a line is shown: after one at 300 ms, a call at 799 ms leaves the next due at
  // 800.
  last_ = now;
  return Format("\r%d/%d files  %.0fx realtime", tally.Files(), total_,
                tally.AudioSeconds() / seconds(now - start_));
}

}  // namespace vorn::cli
