// Decoding the header's JSON text into the header record.
//
// The text goes through nlohmann's event (SAX) interface rather than its
// document tree, for three reasons: the tree keeps neither the text of a
// number (32-bit fields must be rounded from the text itself, not from a
// 64-bit value) nor the document order of keys that differ only in letter
// case; and values under unknown keys are skipped without being stored, so
// even a deeply nested unknown value costs no memory or stack.
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <variant>

#include "base/format.h"
#include "base/utf8.h"
#include "model/header.h"

namespace vorn::model {
namespace {

using Pair = std::array<int64_t, 2>;

// Where the next value goes. monostate: nowhere (an unknown key's value).
// A pointer to a record (or to an optional record) opens an object, a
// pointer to a list opens an array, the rest take scalars.
using Slot =
    std::variant<std::monostate, int64_t*, float*, double*, std::string*, bool*, header*,
                 features::Spec*, Arch*, std::optional<Rules>*, std::optional<CallHead>*,
                 TensorInfo*, std::vector<int64_t>*, std::vector<float>*, std::vector<std::string>*,
                 std::vector<Pair>*, Pair*, std::vector<TensorInfo>*>;

// An object being filled: its record.
using Record = std::variant<header*, features::Spec*, Arch*, Rules*, CallHead*, TensorInfo*>;
// A list being filled.
using List = std::variant<std::vector<int64_t>*, std::vector<float>*, std::vector<std::string>*,
                          std::vector<Pair>*, Pair*, std::vector<TensorInfo>*>;

// One field of a record R: its name (lower case) and where its value goes.
template <class R>
struct field {
  std::string_view name;
  Slot (*at)(R&);
};

// Each record's fields: the one place that names them.
constexpr field<header> kHeaderFields[] = {
    {"name", [](header& h) -> Slot { return &h.Name; }},
    {"filter", [](header& h) -> Slot { return &h.Filter; }},
    {"dummy", [](header& h) -> Slot { return &h.Dummy; }},
    {"spec", [](header& h) -> Slot { return &h.Spec; }},
    {"mu", [](header& h) -> Slot { return &h.Mu; }},
    {"sd", [](header& h) -> Slot { return &h.Sd; }},
    {"arch", [](header& h) -> Slot { return &h.Arch; }},
    {"outputs", [](header& h) -> Slot { return &h.Outputs; }},
    {"rules", [](header& h) -> Slot { return &h.Rules; }},
    {"call_head", [](header& h) -> Slot { return &h.CallHead; }},
    {"tensors", [](header& h) -> Slot { return &h.Tensors; }},
};

constexpr field<features::Spec> kSpecFields[] = {
    {"sample_rate", [](features::Spec& s) -> Slot { return &s.SampleRate; }},
    {"nfft", [](features::Spec& s) -> Slot { return &s.NFFT; }},
    {"hop", [](features::Spec& s) -> Slot { return &s.Hop; }},
    {"fmin", [](features::Spec& s) -> Slot { return &s.FMin; }},
    {"fmax", [](features::Spec& s) -> Slot { return &s.FMax; }},
    {"mel", [](features::Spec& s) -> Slot { return &s.Mel; }},
    {"compress", [](features::Spec& s) -> Slot { return &s.Compress; }},
    {"log_floor", [](features::Spec& s) -> Slot { return &s.LogFloor; }},
    {"pcen_s", [](features::Spec& s) -> Slot { return &s.PcenS; }},
    {"pcen_alpha", [](features::Spec& s) -> Slot { return &s.PcenA; }},
    {"pcen_delta", [](features::Spec& s) -> Slot { return &s.PcenD; }},
    {"pcen_r", [](features::Spec& s) -> Slot { return &s.PcenR; }},
    {"pcen_eps", [](features::Spec& s) -> Slot { return &s.PcenEps; }},
};

constexpr field<Arch> kArchFields[] = {
    {"ch", [](Arch& a) -> Slot { return &a.Ch; }},
    {"pools", [](Arch& a) -> Slot { return &a.Pools; }},
    {"hidden", [](Arch& a) -> Slot { return &a.Hidden; }},
    {"tpool", [](Arch& a) -> Slot { return &a.TPool; }},
    {"bins", [](Arch& a) -> Slot { return &a.Bins; }},
    {"w", [](Arch& a) -> Slot { return &a.W; }},
    {"off", [](Arch& a) -> Slot { return &a.Off; }},
};

constexpr field<Rules> kRulesFields[] = {
    {"detector_threshold", [](Rules& r) -> Slot { return &r.DetectorThreshold; }},
    {"gap_multiplier", [](Rules& r) -> Slot { return &r.GapMultiplier; }},
    {"min_detections", [](Rules& r) -> Slot { return &r.MinDetections; }},
    {"top_k", [](Rules& r) -> Slot { return &r.TopK; }},
    {"not_kiwi_below", [](Rules& r) -> Slot { return &r.NotKiwiBelow; }},
    {"duet_at_least", [](Rules& r) -> Slot { return &r.DuetAtLeast; }},
};

constexpr field<CallHead> kCallHeadFields[] = {
    {"kiwi", [](CallHead& c) -> Slot { return &c.Kiwi; }},
    {"kiwi_b", [](CallHead& c) -> Slot { return &c.KiwiB; }},
    {"female", [](CallHead& c) -> Slot { return &c.Female; }},
    {"female_b", [](CallHead& c) -> Slot { return &c.FemaleB; }},
    {"male", [](CallHead& c) -> Slot { return &c.Male; }},
    {"male_b", [](CallHead& c) -> Slot { return &c.MaleB; }},
    {"cut", [](CallHead& c) -> Slot { return &c.Cut; }},
    {"duet_at_least", [](CallHead& c) -> Slot { return &c.DuetAtLeast; }},
};

constexpr field<TensorInfo> kTensorFields[] = {
    {"name", [](TensorInfo& t) -> Slot { return &t.Name; }},
    {"shape", [](TensorInfo& t) -> Slot { return &t.Shape; }},
};

std::span<const field<header>> fieldsOf(header*) { return kHeaderFields; }
std::span<const field<features::Spec>> fieldsOf(features::Spec*) { return kSpecFields; }
std::span<const field<Arch>> fieldsOf(Arch*) { return kArchFields; }
std::span<const field<Rules>> fieldsOf(Rules*) { return kRulesFields; }
std::span<const field<CallHead>> fieldsOf(CallHead*) { return kCallHeadFields; }
std::span<const field<TensorInfo>> fieldsOf(TensorInfo*) { return kTensorFields; }

// A record: a type with a field table. A slot of one (or of an optional
// one, present once its object starts) takes an object.
template <class T>
concept record = requires(T* r) {
  fieldsOf(r);
};
template <class T>
constexpr bool isOptionalRecord = false;
template <record R>
constexpr bool isOptionalRecord<std::optional<R>> = true;
template <class T>
constexpr bool takesObject = record<T> || isOptionalRecord<T>;
// A list: a vector of values, or a pair of integers.
template <class T>
constexpr bool takesList = std::is_same_v<T, Pair>;
template <class T>
constexpr bool takesList<std::vector<T>> = true;

// The key in lower case, for comparing with the field names (all lower-case
// ASCII). Besides the ASCII letters, two characters fold to an ASCII letter
// in Unicode case folding: KELVIN SIGN to k and LATIN SMALL LETTER LONG S to
// s. Any other non-ASCII character matches no field, so such a key gives "".
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const Rune r = DecodeRune(key, i);
    i += r.width;
    if (r.value < 0x80) {
      const char c = static_cast<char>(r.value);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (r.value == 0x212A) {
      out += 'k';
    } else if (r.value == 0x017F) {
      out += 's';
    } else {
      return "";
    }
  }
  return out;
}

// The member of a record that a folded key names, with its canonical name.
struct Member {
  Slot slot;
  std::string_view name;
};

template <record R>
Member member(R* r, std::string_view k) {
  for (const field<R>& f : fieldsOf(r)) {
    if (f.name == k) return {f.at(*r), f.name};
  }
  return {};
}

// The decimal order of magnitude of a JSON number's text: the value lies in
// [10^(order-1), 10^order). Only called for numbers that are not zero.
int64_t decimalOrder(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  int64_t intDigits = 0, lead = -1, pos = 0;
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    if (lead < 0 && text[i] != '0') lead = pos;
    ++pos;
    if (!fraction) ++intDigits;
  }
  int64_t exp = 0;
  if (i < text.size()) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
    for (; i < text.size(); ++i) exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  return intDigits - std::max<int64_t>(lead, 0) + exp;
}

// The 32-bit float nearest to a JSON number's text; nothing when its
// magnitude rounds to infinity. A magnitude too small for a 32-bit float
// rounds to zero, as any other rounding does.
std::optional<float> float32FromText(std::string_view text) {
  float f = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec == std::errc() && end == text.data() + text.size()) return f;
  // from_chars reports underflow and overflow alike.
  if (ec == std::errc::result_out_of_range && decimalOrder(text) <= 0) {
    return text.starts_with('-') ? -0.0f : 0.0f;
  }
  return std::nullopt;
}

// One scalar JSON value as the parser delivers it.
struct Scalar {
  enum Kind { Null, Bool, Int, Uint, Float, String };
  explicit Scalar(Kind k) : kind(k) {}
  Kind kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text;  // a float's text, or a string's value
};

const char* kindName(Scalar::Kind k) {
  switch (k) {
    case Scalar::Null:
      return "null";
    case Scalar::Bool:
      return "boolean";
    case Scalar::String:
      return "string";
    default:
      return "number";
  }
}

std::string scalarText(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Int:
      return Format("%d", v.i);
    case Scalar::Uint:
      return Format("%d", v.u);
    case Scalar::Float:
      return std::string(v.text);
    case Scalar::Bool:
      return v.b ? "true" : "false";
    case Scalar::String:
      return Quote(v.text);
    default:
      return "null";
  }
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Decoder(header* h) : root_(h) {}

  const std::optional<Error>& err() const { return err_; }

  bool null() override { return scalar(Scalar{Scalar::Null}); }
  bool boolean(bool v) override {
    Scalar s{Scalar::Bool};
    s.b = v;
    return scalar(s);
  }
  bool number_integer(number_integer_t v) override {
    Scalar s{Scalar::Int};
    s.i = v;
    return scalar(s);
  }
  bool number_unsigned(number_unsigned_t v) override {
    Scalar s{Scalar::Uint};
    s.u = v;
    return scalar(s);
  }
  bool number_float(number_float_t v, const string_t& text) override {
    Scalar s{Scalar::Float};
    s.d = v;
    s.text = text;
    return scalar(s);
  }
  bool string(string_t& v) override {
    Scalar s{Scalar::String};
    s.text = v;
    return scalar(s);
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    Slot slot;
    if (skip_ > 0) return ++skip_, true;
    if (!take(slot)) return false;
    if (std::holds_alternative<std::monostate>(slot)) return ++skip_, true;
    Record rec;
    const bool opened = std::visit(
        [&](auto p) {
          if constexpr (std::is_pointer_v<decltype(p)>) {
            using T = std::remove_pointer_t<decltype(p)>;
            if constexpr (record<T>) {
              *p = T{};
              rec = p;
              return true;
            } else if constexpr (isOptionalRecord<T>) {
              // An optional record's object replaces the defaults whole: a
              // missing key reads as 0.
              rec = &p->emplace();
              return true;
            }
          }
          return false;
        },
        slot);
    if (!opened) return typeError(slot, "object");
    frames_.push_back(Frame{rec, {}, {}, -1});
    return true;
  }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    Frame& f = frames_.back();
    const std::string folded = foldKey(k);
    const Member m =
        std::visit([&](auto* r) { return member(r, folded); }, std::get<Record>(f.open));
    f.next = m.slot;
    f.label = m.name;
    return true;
  }

  bool end_object() override {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    Slot slot;
    if (skip_ > 0) return ++skip_, true;
    if (!take(slot)) return false;
    if (std::holds_alternative<std::monostate>(slot)) return ++skip_, true;
    List list;
    const bool opened = std::visit(
        [&](auto p) {
          if constexpr (std::is_pointer_v<decltype(p)>) {
            if constexpr (takesList<std::remove_pointer_t<decltype(p)>>) {
              list = p;
              return true;
            }
          }
          return false;
        },
        slot);
    if (!opened) return typeError(slot, "list");
    std::visit([](auto* l) { *l = {}; }, list);
    frames_.push_back(Frame{list, {}, {}, -1});
    return true;
  }

  bool end_array() override {
    if (skip_ > 0) return --skip_, true;
    const Frame& f = frames_.back();
    if (auto* p = std::get_if<List>(&f.open);
        p && std::holds_alternative<Pair*>(*p) && f.index != 1) {
      return fail(Format("%s: want a pair of integers", path(false)));
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const size_t close = what.find("] "); what.starts_with("[json.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

 private:
  struct Frame {
    std::variant<Record, List> open;  // the object or list being filled
    Slot next;                        // object: the member named by the last key
    std::string_view label;           // object: that member's name ("" when unknown)
    int64_t index = -1;               // list: index of the element being read
  };

  // The slot of the value that starts now. For a list this appends the new
  // element (its storage stays put until the next element is appended).
  Slot next() {
    if (frames_.empty()) {
      if (rootUsed_) return std::monostate{};
      rootUsed_ = true;
      return root_;
    }
    Frame& f = frames_.back();
    if (std::holds_alternative<Record>(f.open)) return f.next;
    return appendElement(f);
  }

  // Fetches the slot of the value that starts now; false when the value has
  // no place (a third element of a pool pair).
  bool take(Slot& slot) {
    const bool inPair = !frames_.empty() && std::holds_alternative<List>(frames_.back().open) &&
                        std::holds_alternative<Pair*>(std::get<List>(frames_.back().open));
    slot = next();
    if (inPair && std::holds_alternative<std::monostate>(slot)) {
      return fail(Format("%s: want a pair of integers", path(false)));
    }
    return true;
  }

  Slot appendElement(Frame& f) {
    ++f.index;
    return std::visit(Overloaded{[&](Pair* p) -> Slot {
                                   return f.index < 2 ? Slot(&(*p)[f.index])
                                                      : Slot(std::monostate{});
                                 },
                                 [](auto* l) -> Slot { return &l->emplace_back(); }},
                      std::get<List>(f.open));
  }

  bool scalar(const Scalar& v) {
    if (skip_ > 0) return true;
    Slot slot;
    if (!take(slot)) return false;
    return std::visit(
        Overloaded{
            [&](std::monostate) { return true; },
            [&](int64_t* p) { return toInt(v, p); },
            [&](float* p) {
              if (v.kind == Scalar::Null) return true;
              if (v.kind == Scalar::Int) return *p = static_cast<float>(v.i), true;
              if (v.kind == Scalar::Uint) return *p = static_cast<float>(v.u), true;
              if (v.kind != Scalar::Float) return typeError("number", v);
              const std::optional<float> f = float32FromText(v.text);
              if (!f) return fail(Format("%s: %s out of range for a 32-bit float", path(), v.text));
              return *p = *f, true;
            },
            [&](double* p) {
              if (v.kind == Scalar::Null) return true;
              if (v.kind == Scalar::Int) return *p = static_cast<double>(v.i), true;
              if (v.kind == Scalar::Uint) return *p = static_cast<double>(v.u), true;
              if (v.kind != Scalar::Float) return typeError("number", v);
              return *p = v.d, true;  // the parser refuses numbers beyond a double's range
            },
            [&](std::string* p) {
              if (v.kind == Scalar::Null) return true;
              if (v.kind != Scalar::String) return typeError("string", v);
              return *p = std::string(v.text), true;
            },
            [&](bool* p) {
              if (v.kind == Scalar::Null) return true;
              if (v.kind != Scalar::Bool) return typeError("boolean", v);
              return *p = v.b, true;
            },
            // null for an object counts as absent; for a list, as empty.
            [&](auto* p) {
              using T = std::remove_pointer_t<decltype(p)>;
              return nullAs(v, p, T{}, takesObject<T> ? "object" : "list");
            },
        },
        slot);
  }

  template <class T>
  bool nullAs(const Scalar& v, T* p, T empty, const char* want) {
    if (v.kind != Scalar::Null) return typeError(want, v);
    *p = std::move(empty);
    return true;
  }

  bool toInt(const Scalar& v, int64_t* p) {
    switch (v.kind) {
      case Scalar::Null:
        return true;
      case Scalar::Int:
        return *p = v.i, true;
      case Scalar::Uint:
        if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
        return *p = static_cast<int64_t>(v.u), true;
      case Scalar::Float:
        // The parser hands over integers beyond 64 bits as floats.
        if (v.text.find_first_of(".eE") != std::string_view::npos) {
          return fail(Format("%s: %s is not an integer", path(), v.text));
        }
        break;
      default:
        return typeError("integer", v);
    }
    return fail(Format("%s: %s out of range for a 64-bit integer", path(), scalarText(v)));
  }

  bool typeError(const char* want, const Scalar& v) {
    return fail(Format("%s: want %s, got %s %s", path(), want, kindName(v.kind), scalarText(v)));
  }
  bool typeError(const Slot& slot, const char* got) {
    return fail(Format("%s: want %s, got %s", path(), wantName(slot), got));
  }

  static const char* wantName(const Slot& slot) {
    return std::visit(
        Overloaded{[](int64_t*) { return "integer"; }, [](float*) { return "number"; },
                   [](double*) { return "number"; }, [](std::string*) { return "string"; },
                   [](bool*) { return "boolean"; }, [](std::monostate) { return "list"; },
                   [](auto* p) {
                     return takesObject<std::remove_pointer_t<decltype(p)>> ? "object" : "list";
                   }},
        slot);
  }

  // The path of the value just read, e.g. "arch.pools[1][0]"; the element
  // index of the innermost list is that of the element just appended.
  std::string path(bool includeTop = true) const {
    std::string out;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (!includeTop && i + 1 == frames_.size()) break;
      if (std::holds_alternative<Record>(f.open)) {
        if (!out.empty()) out += '.';
        out += f.label;
      } else {
        out += Format("[%d]", f.index);
      }
    }
    return out.empty() ? "header" : out;
  }

  bool fail(std::string message) {
    if (!err_) err_ = Error(std::move(message));
    return false;
  }

  header* root_;
  bool rootUsed_ = false;
  std::vector<Frame> frames_;
  int64_t skip_ = 0;  // depth inside an ignored value
  std::optional<Error> err_;
};

// The text with each byte that is not part of valid UTF-8 replaced by
// U+FFFD, so that a stray byte in a string does not fail the whole header.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.width));
    } else {
      AppendRune(out, kRuneError);
    }
    i += r.width;
  }
  return out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

}  // namespace

Result<header> parseHeader(std::string_view text) {
  std::string fixed;
  if (!isValidUTF8(text)) {
    fixed = validUTF8(text);
    text = fixed;
  }
  header h;
  Decoder decoder(&h);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &decoder);
  if (!ok) {
    return std::unexpected(decoder.err().value_or(Error("invalid JSON")));
  }
  return h;
}

}  // namespace vorn::model
