/*
 * Turns nlohmann values into text by recursion: AppendValue picks the form by type, and containers
 * call it again for their contents, one level deeper. nlohmann objects and maps of pointers share
 * one member loop, which takes its key order from the map. Output is appended to the caller's
 * string as it is made, so text written before an error stays there.
 */
#include "datafile/json_write.h"

#include <cmath>

#include "base/format.h"
#include "base/utf8.h"
#include "datafile/json_read.h"

namespace vorn::datafile::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so c must be at most 0xFFFF: 0x2028 gives 2, 0, 2, 8 from shifts
// 12, 8, 4 and 0.
void appendEscape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
}

std::optional<Error> tooDeep() { return Error(Format("nesting deeper than %d levels", kMaxDepth)); }

template <class Members, class Deref>
std::optional<Error> appendMembers(std::string& out, const Members& members, int depth,
                                   Deref deref) {
  // Only containers check the depth, so a number directly inside the 1000th level, itself at level
  // 1001, is still written.
  if (depth > kMaxDepth) return tooDeep();
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, key);
    out.push_back(':');
    if (auto err = AppendValue(out, deref(value), depth + 1)) return err;
  }
  out.push_back('}');
  return std::nullopt;
}

}  // namespace

std::optional<Error> CheckFinite(double v) {
  if (std::isfinite(v)) return std::nullopt;
  return Error(Format("unsupported value: %s", FormatG(v)));
}

void AppendFloat(std::string& out, double v) {
  // The value is 0.digits times ten to the power of point: 12.5 has digits 125 and point 2, and
  // 0.0000125 has digits 125 and point -4, hence four zeros after "0.".
  const Decimal d = ShortestDecimal(v);
  if (d.negative) out.push_back('-');
  // The sign is already out, so negative zero ends up as -0.
  if (v == 0) {
    out.push_back('0');
    return;
  }
  const double mag = std::fabs(v);
  const int nd = static_cast<int>(d.digits.size());
  if (mag >= 1e-6 && mag < 1e21) {
    if (d.point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-d.point), '0');
      out += d.digits;
    } else if (d.point >= nd) {
      out += d.digits;
      out.append(static_cast<size_t>(d.point - nd), '0');
    } else {
      out.append(d.digits, 0, static_cast<size_t>(d.point));
      out.push_back('.');
      out.append(d.digits, static_cast<size_t>(d.point));
    }
    return;
  }
  out.push_back(d.digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  // One digit stands before the point in this form, so the exponent is one less than d.point: 1e-7
  // has point -6 and gives e-7.
  const int exp = d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  out += std::to_string(exp < 0 ? -exp : exp);
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // Stepping a single byte after a failed decode gives each bad byte its own escape: a cut-short
    // E2 82 yields two. A real U+FFFD in the text decodes as valid and is copied raw.
    if (!r.valid) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    const char32_t c = r.value;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        appendEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendEscape(out, c);
        } else {
          out.append(s.substr(i, r.width));
        }
    }
    i += r.width;
  }
  out.push_back('"');
}

std::optional<Error> AppendObject(std::string& out,
                                  const std::map<std::string, const nlohmann::json*>& members,
                                  int depth) {
  // The lambda dereferences each pointer unchecked, so members must not hold a null one.
  return appendMembers(out, members, depth,
                       [](const nlohmann::json* v) -> const nlohmann::json& { return *v; });
}

std::optional<Error> AppendValue(std::string& out, const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return std::nullopt;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return std::nullopt;
    // Integers do not pass through double, so those beyond 2^53 keep all their digits.
    case T::number_integer:
      out += std::to_string(v.get<nlohmann::json::number_integer_t>());
      return std::nullopt;
    case T::number_unsigned:
      out += std::to_string(v.get<nlohmann::json::number_unsigned_t>());
      return std::nullopt;
    case T::number_float: {
      const double d = v.get<double>();
      // Has to come before AppendFloat, which takes finite values only.
      if (auto err = CheckFinite(d)) return err;
      AppendFloat(out, d);
      return std::nullopt;
    }
    case T::string:
      AppendString(out, v.get_ref<const std::string&>());
      return std::nullopt;
    case T::array: {
      if (depth > kMaxDepth) return tooDeep();
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (auto err = AppendValue(out, item, depth + 1)) return err;
      }
      out.push_back(']');
      return std::nullopt;
    }
    case T::object:
      // nlohmann keeps object members in a std::map, whose key order is
      // byte order (std::string compares as unsigned char).
      return appendMembers(out, v.get_ref<const nlohmann::json::object_t&>(), depth,
                           [](const nlohmann::json& x) -> const nlohmann::json& { return x; });
    case T::binary:
    case T::discarded:
      break;
  }
  return Error("unsupported value: not a JSON value");
}

}  // namespace vorn::datafile::json
