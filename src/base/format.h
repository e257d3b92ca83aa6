// The one message formatter, with the verbs the messages are written in:
//   %d  integer              %s  text, or an error's text
//   %v  default form: an error's text, a list of integers as [16 1 3 3],
//       integers, texts, booleans, floats as %g
//   %q  double-quoted text with backslash escapes (\xNN for bad UTF-8)
//   %g  shortest float that reads back exactly; exponent form (1e+06,
//       1e-05) when the decimal exponent is below -4 or at least 6
//   %.Nf float rounded to N decimals (half to even on the exact value)
//   %w  an error's text; Errorf keeps that error as the cause
//   %%  a percent sign
// and the duration text of the summary (DurationText).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vorn {

// One argument of Format, referring to the caller's value for the duration
// of the call.
class FmtArg {
 public:
  enum class Kind { Int, Uint, Bool, Float64, Float32, String, Err, IntList };

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
      FmtArg(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int, i_ = v;
    } else {
      kind_ = Kind::Uint, u_ = v;
    }
  }
  FmtArg(bool v) : kind_(Kind::Bool), b_(v) {}                            // NOLINT
  FmtArg(double v) : kind_(Kind::Float64), d_(v) {}                       // NOLINT
  FmtArg(float v) : kind_(Kind::Float32), f_(v) {}                        // NOLINT
  FmtArg(std::string_view v) : kind_(Kind::String), s_(v) {}              // NOLINT
  FmtArg(const std::string& v) : kind_(Kind::String), s_(v) {}            // NOLINT
  FmtArg(const char* v) : kind_(Kind::String), s_(v) {}                   // NOLINT
  FmtArg(const Error& v) : kind_(Kind::Err), e_(&v) {}                    // NOLINT
  FmtArg(std::span<const int64_t> v) : kind_(Kind::IntList), l_(v) {}     // NOLINT
  FmtArg(const std::vector<int64_t>& v) : kind_(Kind::IntList), l_(v) {}  // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  bool b() const { return b_; }
  double d() const { return d_; }
  float f() const { return f_; }
  std::string_view s() const { return s_; }
  const Error& e() const { return *e_; }
  std::span<const int64_t> list() const { return l_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    bool b_;
    double d_;
    float f_;
  };
  std::string_view s_;
  const Error* e_ = nullptr;
  std::span<const int64_t> l_;
};

std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Format(std::string_view format, const A&... args) {
  return FormatList(format, {FmtArg(args)...});
}

// Formats the message; the first error argument printed with %w becomes the
// cause of the new error.
Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfList(format, {FmtArg(args)...});
}

// The shortest decimal digits that read back to the same value:
// value = 0.digits × 10^point, digits without leading or trailing zeros
// ("0" with point 1 for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};
Decimal ShortestDecimal(double v);
Decimal ShortestDecimal(float v);

// %q of a text.
std::string Quote(std::string_view s);

// text as it may be printed on a terminal line: control characters (C0,
// DEL and C1) and bytes that are not valid UTF-8 are shown escaped as %q
// shows them inside its quotes (\n, \x1b, \u009b, \xff); everything else,
// quotes and backslashes included, is kept as it is. Every line the program
// prints passes through it, so that no path can forge a line or send the
// terminal a control sequence.
std::string EscapeControls(std::string_view text);

// %g of a float.
std::string FormatG(double v);

// A duration given in nanoseconds, written as 1h2m3.5s, 850ms, 1.5µs, 0s.
std::string DurationText(int64_t nanos);

// Rounds nanoseconds to the nearest millisecond, halves away from zero.
int64_t RoundToMillis(int64_t nanos);

}  // namespace vorn
