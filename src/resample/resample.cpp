// Polyphase rational resampling to 8000 Hz. For an input rate R the ratio
// 8000 / R is reduced to up / down, one Kaiser-windowed sinc low-pass is
// designed for it and split into up phases, and each output sample is one
// short dot product of a phase with the input: the zero-stuffed or filtered
// signal is never built. Filter, alignment and output length are those of
// SciPy's resample_poly with its default window, so results agree with it up
// to the rounding of taps and sums to 32-bit floats.
#include "resample/resample.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <utility>

#include "base/cpu.h"
#include "base/format.h"
#include "base/workshare.h"
#include "resample/internal.h"
#ifdef VORN_AVX2
#include "resample/decimate_avx2.h"
#endif

namespace vorn::resample {
namespace {

constexpr std::array<int64_t, 9> supportedRates = {8000,  11025, 16000, 22050, 24000,
                                                   32000, 44100, 48000, 96000};
constexpr double kaiserBeta = 5;

using key = std::pair<int64_t, int64_t>;  // up, down

// The designed filters, shared by all workers. Entries are added once and
// never changed or removed, so references to them stay valid.
std::mutex cacheMu;
std::map<key, filter> cache;
std::atomic<int64_t> designs{0};

}  // namespace

int64_t gcd(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

double bessel0(double x) {
  const double q = (x / 2) * (x / 2);
  double s = 1, t = 1;
  for (int k = 1; k < 200; ++k) {
    t = t * q / (static_cast<double>(k) * k);
    s = s + t;
    if (t < 1e-18 * s) break;
  }
  return s;
}

std::vector<double> design(int64_t up, int64_t down) {
  const int64_t m = std::max(up, down);
  const int64_t length = 20 * m + 1;
  const double centre = static_cast<double>(10 * m);
  const double fc = 1 / static_cast<double>(m);
  const double window0 = bessel0(kaiserBeta);
  std::vector<double> h(static_cast<size_t>(length));
  double sum = 0;
  for (int64_t n = 0; n < length; ++n) {
    const double x = static_cast<double>(n) - centre;
    double v = fc;
    if (x != 0) {
      const double arg = std::numbers::pi * fc * x;
      v = fc * std::sin(arg) / arg;
    }
    const double r = x / centre;
    const double w = bessel0(kaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / window0;
    h[static_cast<size_t>(n)] = w * v;
    sum += h[static_cast<size_t>(n)];
  }
  // Unit gain in the passband once zero-stuffing has divided the signal by up.
  for (double& tap : h) tap = tap / sum * static_cast<double>(up);
  return h;
}

namespace {

filter build(int64_t up, int64_t down) {
  const std::vector<double> h = design(up, down);
  const int64_t length = static_cast<int64_t>(h.size());
  const int64_t half = (length - 1) / 2;
  filter f;
  f.up = up;
  f.down = down;
  f.prePad = down - half % down;
  f.preRemove = (half + f.prePad) / down;
  f.nj = (length + up - 1) / up;
  f.rev.assign(static_cast<size_t>(up * f.nj), 0.0f);
  for (int64_t p = 0; p < up; ++p) {
    for (int64_t j = 0; j < f.nj; ++j) {
      const int64_t k = p + up * j;
      if (k < length) {
        f.rev[static_cast<size_t>(p * f.nj + f.nj - 1 - j)] = static_cast<float>(h[k]);
      }
    }
  }
  return f;
}

}  // namespace

const filter& get(int64_t up, int64_t down) {
  // Held across the design too, so each ratio is designed exactly once even
  // when several workers ask for it at the same moment.
  std::lock_guard lock(cacheMu);
  const key k{up, down};
  if (const auto it = cache.find(k); it != cache.end()) return it->second;
  designs.fetch_add(1, std::memory_order_relaxed);
  return cache.emplace(k, build(up, down)).first->second;
}

int64_t designCount() { return designs.load(std::memory_order_relaxed); }

namespace {

// Output i of the resampled signal of n input samples, one dot product of a
// phase with the input; x holds the samples from input `base` on.
float outputAt(const filter& f, const float* x, int64_t base, int64_t n, int64_t i) {
  const auto [p, first] = f.input(i);
  // Trim taps whose inputs lie before the start or past the end.
  const int64_t t0 = std::max<int64_t>(0, -first);
  const int64_t t1 = std::min<int64_t>(f.nj, n - first);
  if (t1 <= t0) return 0.0f;
  const std::span<const float> taps =
      f.phase(p).subspan(static_cast<size_t>(t0), static_cast<size_t>(t1 - t0));
  return dot(taps, std::span<const float>(x + (first + t0 - base), taps.size()));
}

// The same over a whole signal.
float outputAt(const filter& f, std::span<const float> x, int64_t i) {
  return outputAt(f, x.data(), 0, static_cast<int64_t>(x.size()), i);
}

// Outputs per pass over the de-interleaved input: small enough that the
// down phases stay in the first cache levels.
constexpr int64_t kDecimateSpan = 4096;

// The whole groups of eight among outputs a .. z - 1 of a filter with one
// phase, whose taps all meet samples, through the AVX2 code; returns the
// index after the last output written (a in a build without that code).
int64_t decimateWhole(const filter& f, std::span<const float> x, int64_t a, int64_t z, float* out) {
#ifdef VORN_AVX2
  z = a + (z - a) / 8 * 8;
  const int64_t reach = (f.nj - 1) / f.down + 1;  // phase entries beyond the outputs' own
  std::vector<float> ph;
  std::vector<int64_t> off(static_cast<size_t>(f.nj));
  for (int64_t s = a; s < z; s += kDecimateSpan) {
    const int64_t count = std::min(z, s + kDecimateSpan) - s, len = count + reach;
    ph.resize(static_cast<size_t>(f.down * len));
    avx2::decimate(f.phase(0).data(), f.nj, f.down, x.data(), std::ssize(x), f.input(s).first,
                   count, len, ph.data(), off.data(), out + s);
  }
  return z;
#else
  (void)f, (void)x, (void)z, (void)out;
  return a;
#endif
}

// Whether the outputs of a filter whose taps all meet samples go eight at a
// time through the AVX2 code: filters with one phase, on a processor with it.
bool eightAtATime(const filter& f) {
#ifdef VORN_AVX2
  return f.up == 1 && cpu::UseAvx2();
#else
  (void)f;
  return false;
#endif
}

// For a filter with one phase, first(i) = down * i + first(0): the outputs
// [from, to) of a signal of n samples whose taps all meet samples,
// first(i) >= 0 and first(i) + nj <= n.
std::pair<int64_t, int64_t> wholeOutputs(const filter& f, int64_t n) {
  const int64_t k0 = f.input(0).first;
  return {k0 >= 0 ? 0 : (f.down - 1 - k0) / f.down,
          n - f.nj - k0 < 0 ? 0 : (n - f.nj - k0) / f.down + 1};
}

// Outputs i .. end - 1 of a signal of n samples, of which x holds those from
// input `base` on, written to o[i - oBase] …: those whose taps all meet
// samples four at a time, the few near either end, where taps are trimmed,
// one by one through one(i).
template <class One>
void outputsByFours(const filter& f, int64_t n, const float* x, int64_t base, int64_t i,
                    int64_t end, float* o, int64_t oBase, const One& one) {
  for (; i + 4 <= end; i += 4) {
    const float* taps[4];
    const float* in[4];
    bool whole = true;
    for (int64_t k = 0; k < 4; ++k) {
      const auto [p, first] = f.input(i + k);
      whole = whole && first >= 0 && first + f.nj <= n;
      taps[k] = f.phase(p).data();
      in[k] = whole ? x + (first - base) : x;
    }
    if (whole) {
      dot4(taps, in, static_cast<size_t>(f.nj), o + (i - oBase));
    } else {
      for (int64_t k = 0; k < 4; ++k) o[i + k - oBase] = one(i + k);
    }
  }
  for (; i < end; ++i) o[i - oBase] = one(i);
}

}  // namespace

Buffer<float> poly(std::span<const float> x, int64_t up, int64_t down) {
  const filter& f = get(up, down);
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t outLen = (n * up + down - 1) / down;
  Buffer<float> out(static_cast<size_t>(outLen));  // every output is written below
  // Every output is its own dot product, so blocks of a long recording can
  // run on idle cores without changing a bit.
  constexpr int64_t kBlock = 1 << 16;
  // With one phase and AVX2, the outputs whose taps all meet samples,
  // first(i) = down * i + k0 >= 0 and first(i) + nj <= n, go eight at a time.
  const bool decimate = eightAtATime(f);
  const auto [wholeFrom, wholeTo] = wholeOutputs(f, n);
  ParallelFor((outLen + kBlock - 1) / kBlock, [&](int64_t block) {
    const int64_t end = std::min(outLen, (block + 1) * kBlock);
    int64_t i = block * kBlock;
    if (decimate) {
      const int64_t a = std::clamp(wholeFrom, i, end), z = std::clamp(wholeTo, a, end);
      for (; i < a; ++i) out[static_cast<size_t>(i)] = outputAt(f, x, i);
      // The few whole outputs past the last group of eight join the trimmed ones.
      for (i = decimateWhole(f, x, a, z, out.data()); i < end; ++i) {
        out[static_cast<size_t>(i)] = outputAt(f, x, i);
      }
      return;
    }
    outputsByFours(f, n, x.data(), 0, i, end, out.data(), 0,
                   [&](int64_t k) { return outputAt(f, x, k); });
  });
  return out;
}

std::optional<Error> CheckRate(int64_t rate) {
  if (std::find(supportedRates.begin(), supportedRates.end(), rate) != supportedRates.end()) {
    return std::nullopt;
  }
  return Errorf("resample: unsupported sample rate %d Hz (supported: %v)", rate,
                std::span<const int64_t>(supportedRates));
}

Result<MaybeOwned<float>> To8k(std::span<const float> samples, int64_t rate) {
  if (rate == 8000) return MaybeOwned<float>::Borrow(samples);
  if (auto err = CheckRate(rate)) return std::unexpected(*err);
  const int64_t g = gcd(8000, rate);
  return MaybeOwned<float>::Own(poly(samples, 8000 / g, rate / g));
}

}  // namespace vorn::resample

namespace vorn::resample {

Result<Stream> Stream::Open(int64_t rate) {
  if (rate == 8000) return Stream(nullptr);
  if (auto err = CheckRate(rate)) return std::unexpected(*err);
  const int64_t g = gcd(8000, rate);
  return Stream(&get(8000 / g, rate / g));
}

void Stream::emit(int64_t from, int64_t to, int64_t n, const float* x, size_t xSize, int64_t base,
                  Buffer<float>& out) {
  if (to <= from) return;
  const filter& f = *f_;
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(to - from));
  float* o = out.data() + at;  // output i goes to o[i - from]
  // outputAt over the whole signal, reading the kept inputs.
  const auto one = [&](int64_t i) { return outputAt(f, x, base, n, i); };
  const bool decimate = eightAtATime(f);
  const auto [wholeFrom, wholeTo] = wholeOutputs(f, n);
  // The kept inputs begin at a multiple of down, base = down ib, so in
  // their own numbering output i is output i - ib; the AVX2 kernel writes
  // there, into the scratch list, and the outputs are copied from it.
  const int64_t ib = base / f.down;
  if (decimate) scratch_.resize(static_cast<size_t>(to - ib));
  // Blocks of outputs, as in poly but smaller, since a piece holds fewer,
  // so idle cores can take some of them.
  constexpr int64_t kBlock = 1 << 14;
  const int64_t blocks = (to - from + kBlock - 1) / kBlock;
  ParallelFor(blocks, [&](int64_t block) {
    int64_t i = from + block * kBlock;
    const int64_t end = std::min(to, i + kBlock);
    if (decimate) {
      const int64_t a = std::clamp(wholeFrom, i, end), z = std::clamp(wholeTo, a, end);
      for (; i < a; ++i) o[i - from] = one(i);
      const int64_t done =
          decimateWhole(f, std::span<const float>(x, xSize), a - ib, z - ib, scratch_.data()) +
          ib;
      for (int64_t k = a; k < done; ++k) o[k - from] = scratch_[static_cast<size_t>(k - ib)];
      for (i = done; i < end; ++i) o[i - from] = one(i);
      return;
    }
    outputsByFours(f, n, x, base, i, end, o, from, one);
  });
}

void Stream::Push(std::span<const float> in, Buffer<float>& out) {
  if (f_ == nullptr) {
    out.insert(out.end(), in.begin(), in.end());
    n_ += static_cast<int64_t>(in.size());
    return;
  }
  const filter& f = *f_;
  const int64_t start = n_;  // the input in[0] is
  n_ += static_cast<int64_t>(in.size());
  // Output i has all its inputs once its newest one, (reach i) / up, has
  // arrived: reach i < n up.
  const int64_t limit = n_ * f.up - 1 + f.prePad;  // reach i <= n up - 1
  const int64_t to = std::max(limit < 0 ? 0 : limit / f.down - f.preRemove + 1, next_);
  // The outputs whose inputs all lie in the new piece from a multiple of
  // down on read it in place; the first few, which also read kept inputs,
  // read those with the piece's head appended.
  const int64_t inBase = (start + f.down - 1) / f.down * f.down;
  const int64_t reach = f.up * (inBase + f.nj - 1) + f.prePad;  // first(i) >= inBase from here
  const int64_t split = std::clamp((reach + f.down - 1) / f.down - f.preRemove, next_, to);
  const auto head = static_cast<size_t>(
      std::clamp<int64_t>(inBase - start + f.nj, 0, static_cast<int64_t>(in.size())));
  x_.insert(x_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(head));
  emit(next_, split, n_, x_.data(), x_.size(), xBase_, out);
  if (split < to) {
    const auto skip = static_cast<size_t>(inBase - start);
    emit(split, to, n_, in.data() + skip, in.size() - skip, inBase, out);
  }
  next_ = to;
  // Inputs before the next output's first are never read again; the rest
  // of the piece is kept.
  const int64_t keepFrom = std::max<int64_t>(0, f.input(next_).first) / f.down * f.down;
  const int64_t kept = xBase_ + std::ssize(x_);  // = start + head
  if (keepFrom >= kept) {
    x_.clear();
    x_.insert(x_.end(), in.begin() + (keepFrom - start), in.end());
  } else {
    x_.erase(x_.begin(), x_.begin() + (keepFrom - xBase_));
    x_.insert(x_.end(), in.begin() + static_cast<std::ptrdiff_t>(head), in.end());
  }
  xBase_ = keepFrom;
}

void Stream::Finish(Buffer<float>& out) {
  if (f_ == nullptr) return;
  const int64_t total = (n_ * f_->up + f_->down - 1) / f_->down;
  emit(next_, std::max(total, next_), n_, x_.data(), x_.size(), xBase_, out);
  next_ = std::max(total, next_);
}

}  // namespace vorn::resample
