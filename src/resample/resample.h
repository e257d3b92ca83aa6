// Rational resampling of mono audio to 8000 Hz, the rate the features and
// the model are defined at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/buffer.h"
#include "base/error.h"
#include "base/maybe_owned.h"

namespace vorn::resample {

// The samples brought from rate Hz to 8000 Hz. At 8000 Hz the result borrows
// the caller's samples (no copy is made; it stays valid while they do);
// at any other supported rate it owns a new list. An unsupported rate is an
// error naming the supported ones.
Result<MaybeOwned<float>> To8k(std::span<const float> samples, int64_t rate);

// The error To8k gives for rate, or nothing when the rate is supported.
std::optional<Error> CheckRate(int64_t rate);

struct filter;

// Resampling to 8000 Hz of a signal that arrives in pieces, holding only the
// inputs that later outputs still need: the outputs, all appended together,
// are those of To8k over the whole signal, bit for bit, however the input
// was cut.
class Stream {
 public:
  // An unsupported rate is To8k's error.
  static Result<Stream> Open(int64_t rate);

  // The next input samples; appends to out every output whose inputs have
  // all arrived.
  void Push(std::span<const float> in, Buffer<float>& out);
  // The input has ended: appends the remaining outputs.
  void Finish(Buffer<float>& out);

 private:
  explicit Stream(const filter* f) : f_(f) {}
  // Outputs [from, to) appended to out, the signal taken as n samples long,
  // reading the inputs from x, which holds xSize of them from base on (a
  // multiple of the filter's down), all that the outputs read.
  void emit(int64_t from, int64_t to, int64_t n, const float* x, size_t xSize, int64_t base,
            Buffer<float>& out);

  const filter* f_;    // null at 8000 Hz: the samples pass through
  Buffer<float> x_;    // inputs from xBase_ on
  int64_t xBase_ = 0;  // a multiple of the filter's down
  int64_t n_ = 0;      // inputs received
  int64_t next_ = 0;   // the next output
  Buffer<float> scratch_;
};

}  // namespace vorn::resample
