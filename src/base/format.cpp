/*
 * Turns values into text in the style of Go's fmt: formatWith walks a format once and hands each
 * verb with its argument to render, which picks the conversion. Floating-point values under %g and
 * %v go through shortest, whose digits exponentForm or fixedForm then lay out. A verb that does
 * not suit its argument leaves a marker in the text instead of failing. Quote and EscapeControls
 * share the escape helpers, and DurationText builds its result from the smallest unit leftwards.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/utf8.h"

namespace vorn {
namespace {

// The result stands for 0.DIGITS times 10^point: 1234.5 is written as 1.2345e+03, which gives the
// digits "12345" and point 4. The value must be finite, since the parsing below relies on an
// exponent being there.
template <class F>
Decimal shortest(F v) {
  Decimal d;
  // signbit sees the sign of negative zero, which v < 0 would miss, so -0.0 keeps its minus.
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    d.point = 1;
    return d;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. That is
  // why this is a template: 0.1f yields the single digit 1, but widened to double first it would
  // yield many more.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, end - buf);  // d[.ddd]e±XX
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  d.point = exp + 1;
  return d;
}

// Go's %e with the shortest digits: d.ddde±XX, at least two exponent digits.
std::string exponentForm(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  int exp = d.digits == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// Plain decimal form of the shortest digits, with as many decimals as needed.
std::string fixedForm(const Decimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // Places before the point that the digits do not reach become zeros: "12" with point 4 gives
    // 1200.
    for (int i = 0; i < d.point; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  const int decimals = std::max(nd - d.point, 0);
  if (decimals > 0) {
    out.push_back('.');
    for (int i = 0; i < decimals; ++i) {
      // k is negative for the zeros between the point and the first digit: 0.005 has the digit 5
      // and point -2, so k runs over -2, -1 and 0 and writes "005".
      const int k = d.point + i;
      out.push_back(k >= 0 && k < nd ? d.digits[k] : '0');
    }
  }
  return out;
}

template <class F>
std::string formatGOf(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = shortest(v);
  const int exp = d.digits == "0" ? 0 : d.point - 1;
  // Exponents from -4 to 5 stay plain: 123456 and 0.0001 are written out, while 1234567 becomes
  // 1.234567e+06 and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return exponentForm(d);
  return fixedForm(d);
}

std::string formatFixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, n);
  // The first call returned the full length needed, without the terminating zero; the extra byte
  // makes room for it and is cut off again below.
  std::string big(n + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", precision, v);
  big.resize(n);
  return big;
}

std::string intList(std::span<const int64_t> l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(l[i]);
  }
  out.push_back(']');
  return out;
}

std::string badVerb(char verb) { return std::string("%!") + verb + "(BADARG)"; }

// Writes one verb's rendering of arg; remembers the first error seen under %w.
std::string render(char verb, int precision, const FmtArg& arg, const Error** wrapped) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'd':
      if (arg.kind() == K::Int) return std::to_string(arg.i());
      if (arg.kind() == K::Uint) return std::to_string(arg.u());
      return badVerb(verb);
    case 's':
      if (arg.kind() == K::String) return std::string(arg.s());
      if (arg.kind() == K::Err) return arg.e().Message();
      return badVerb(verb);
    case 'q':
      if (arg.kind() == K::String) return Quote(arg.s());
      return badVerb(verb);
    case 'w':
      if (arg.kind() != K::Err) return badVerb(verb);
      // A later %w still prints its text but does not become the cause.
      if (*wrapped == nullptr) *wrapped = &arg.e();
      return arg.e().Message();
    case 'g':
      if (arg.kind() == K::Float64) return formatGOf(arg.d());
      if (arg.kind() == K::Float32) return formatGOf(arg.f());
      return badVerb(verb);
    case 'f':
      if (arg.kind() == K::Float64) return formatFixed(arg.d(), precision < 0 ? 6 : precision);
      if (arg.kind() == K::Float32) return formatFixed(arg.f(), precision < 0 ? 6 : precision);
      return badVerb(verb);
    case 'v':
      switch (arg.kind()) {
        case K::Int:
          return std::to_string(arg.i());
        case K::Uint:
          return std::to_string(arg.u());
        case K::Bool:
          return arg.b() ? "true" : "false";
        case K::Float64:
          return formatGOf(arg.d());
        case K::Float32:
          return formatGOf(arg.f());
        case K::String:
          return std::string(arg.s());
        case K::Err:
          return arg.e().Message();
        case K::IntList:
          return intList(arg.list());
      }
      return badVerb(verb);
    default:
      return badVerb(verb);
  }
}

// Arguments are used up from left to right, and surplus ones are ignored. Flags and widths are not
// parsed: in "%5d" the 5 itself is taken as the verb. A lone % at the very end is copied as it is.
std::string formatWith(std::string_view format, std::initializer_list<FmtArg> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    if (format[i] == '%') {
      out.push_back('%');
      continue;
    }
    int precision = -1;
    if (format[i] == '.') {
      // A point without digits means precision 0, whereas -1 means none was given and lets %f use
      // 6.
      precision = 0;
      while (i + 1 < format.size() && format[i + 1] >= '0' && format[i + 1] <= '9') {
        precision = precision * 10 + (format[++i] - '0');
      }
      ++i;
      // A format that ends inside a precision, such as "%.2", has no verb to render, so that tail
      // is dropped.
      if (i == format.size()) break;
    }
    const char verb = format[i];
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += render(verb, precision, *next++, wrapped);
  }
  return out;
}

}  // namespace

std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  return formatWith(format, args, &wrapped);
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string message = formatWith(format, args, &wrapped);
  // wrapped points at an error among the arguments, so the cause is taken here, while args is
  // still alive.
  if (wrapped != nullptr) return Error(std::move(message), *wrapped);
  return Error(std::move(message));
}

Decimal ShortestDecimal(double v) { return shortest(v); }
Decimal ShortestDecimal(float v) { return shortest(v); }

std::string FormatG(double v) { return formatGOf(v); }

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escape %q writes for a character it does not print as it is.
void appendEscaped(std::string& out, char32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  int digits;
  if (c < 0x80) {
    out += "\\x", digits = 2;
  } else if (c < 0x10000) {
    out += "\\u", digits = 4;
  } else {
    out += "\\U", digits = 8;
  }
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(c >> (4 * k)) & 15]);
}

void appendBadByte(std::string& out, char byte) {
  // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
  const auto b = static_cast<unsigned char>(byte);
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

}  // namespace

// Unlike Quote, this leaves quotes, backslashes and valid characters outside the control ranges
// unchanged.
std::string EscapeControls(std::string_view text) {
  // Most lines hold nothing to escape.
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up also stop the scan, because they need decoding. Everything before i is
    // plain ASCII, so decoding starts on a character boundary.
    if (b < 0x20 || b >= 0x7F) break;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    const Rune r = DecodeRune(text, i);
    if (!r.valid) {
      appendBadByte(out, text[i]);
      i += 1;
      continue;
    }
    if (isControl(r.value)) {
      appendEscaped(out, r.value);
    } else {
      out.append(text.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      appendBadByte(out, s[i]);
      // Skipping just one byte lets decoding pick up again at the next valid character.
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      AppendRune(out, c);
    } else {
      appendEscaped(out, c);
    }
  }
  out.push_back('"');
  return out;
}

// Halves round away from zero: 1'500'000 gives 2'000'000 and -1'500'000 gives -2'000'000.
int64_t RoundToMillis(int64_t nanos) {
  constexpr int64_t m = 1'000'000;
  if (nanos < 0) {
    // The lowest int64_t has no positive counterpart to negate, so values within a millisecond of
    // it are cut towards zero instead.
    if (nanos < std::numeric_limits<int64_t>::min() + m) return nanos - nanos % m;
    return -RoundToMillis(-nanos);
  }
  const int64_t r = nanos % m;
  if (r + r < m) return nanos - r;
  // Rounding up would overflow here, so the value goes down to the whole millisecond.
  if (nanos > std::numeric_limits<int64_t>::max() - (m - r)) return nanos - r;
  return nanos + (m - r);
}

namespace {
// Prepends the fraction v / 10^precision without trailing zeros (and without
// the point when it is zero); returns v / 10^precision.
uint64_t prependFraction(std::string& tail, uint64_t v, int precision) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits come from the right, and once one is not zero all later ones are kept: 1'050'000 with
    // precision 6 gives ".05" and returns 1.
    printed = printed || digit != '0';
    if (printed) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (printed) tail.insert(0, "." + frac);
  return v;
}
}  // namespace

// Examples: 1500 gives "1.5µs", 90 seconds "1m30s" and one hour "1h0m0s", since the smaller units
// are kept once a larger one appears.
std::string DurationText(int64_t nanos) {
  const bool negative = nanos < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for the lowest int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int precision;
    if (u < 1000) {
      unit = "ns", precision = 0;
    } else if (u < 1'000'000) {
      unit = "\xC2\xB5s", precision = 3;
    } else {
      unit = "ms", precision = 6;
    }
    out = unit;
    u = prependFraction(out, u, precision);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // Nine decimal places separate nanoseconds from seconds, so u holds whole seconds from here
    // on, then minutes, then hours.
    u = prependFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace vorn
