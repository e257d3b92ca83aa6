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
#include <variant>

#include "base/format.h"
#include "base/utf8.h"
#include "model/header.h"

namespace vorn::model {
namespace {

using Pair = std::array<int64_t, 2>;

// Where the next value goes. monostate: nowhere (an unknown key's value).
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

Member member(header* h, std::string_view k) {
  if (k == "name") return {&h->Name, "name"};
  if (k == "filter") return {&h->Filter, "filter"};
  if (k == "dummy") return {&h->Dummy, "dummy"};
  if (k == "spec") return {&h->Spec, "spec"};
  if (k == "mu") return {&h->Mu, "mu"};
  if (k == "sd") return {&h->Sd, "sd"};
  if (k == "arch") return {&h->Arch, "arch"};
  if (k == "outputs") return {&h->Outputs, "outputs"};
  if (k == "rules") return {&h->Rules, "rules"};
  if (k == "call_head") return {&h->CallHead, "call_head"};
  if (k == "tensors") return {&h->Tensors, "tensors"};
  return {};
}

Member member(features::Spec* s, std::string_view k) {
  if (k == "sample_rate") return {&s->SampleRate, "sample_rate"};
  if (k == "nfft") return {&s->NFFT, "nfft"};
  if (k == "hop") return {&s->Hop, "hop"};
  if (k == "fmin") return {&s->FMin, "fmin"};
  if (k == "fmax") return {&s->FMax, "fmax"};
  if (k == "mel") return {&s->Mel, "mel"};
  if (k == "compress") return {&s->Compress, "compress"};
  if (k == "log_floor") return {&s->LogFloor, "log_floor"};
  if (k == "pcen_s") return {&s->PcenS, "pcen_s"};
  if (k == "pcen_alpha") return {&s->PcenA, "pcen_alpha"};
  if (k == "pcen_delta") return {&s->PcenD, "pcen_delta"};
  if (k == "pcen_r") return {&s->PcenR, "pcen_r"};
  if (k == "pcen_eps") return {&s->PcenEps, "pcen_eps"};
  return {};
}

Member member(Arch* a, std::string_view k) {
  if (k == "ch") return {&a->Ch, "ch"};
  if (k == "pools") return {&a->Pools, "pools"};
  if (k == "hidden") return {&a->Hidden, "hidden"};
  if (k == "tpool") return {&a->TPool, "tpool"};
  if (k == "bins") return {&a->Bins, "bins"};
  if (k == "w") return {&a->W, "w"};
  if (k == "off") return {&a->Off, "off"};
  return {};
}

Member member(Rules* r, std::string_view k) {
  if (k == "detector_threshold") return {&r->DetectorThreshold, "detector_threshold"};
  if (k == "gap_multiplier") return {&r->GapMultiplier, "gap_multiplier"};
  if (k == "min_detections") return {&r->MinDetections, "min_detections"};
  if (k == "top_k") return {&r->TopK, "top_k"};
  if (k == "not_kiwi_below") return {&r->NotKiwiBelow, "not_kiwi_below"};
  if (k == "duet_at_least") return {&r->DuetAtLeast, "duet_at_least"};
  return {};
}

Member member(CallHead* c, std::string_view k) {
  if (k == "kiwi") return {&c->Kiwi, "kiwi"};
  if (k == "kiwi_b") return {&c->KiwiB, "kiwi_b"};
  if (k == "female") return {&c->Female, "female"};
  if (k == "female_b") return {&c->FemaleB, "female_b"};
  if (k == "male") return {&c->Male, "male"};
  if (k == "male_b") return {&c->MaleB, "male_b"};
  if (k == "cut") return {&c->Cut, "cut"};
  if (k == "duet_at_least") return {&c->DuetAtLeast, "duet_at_least"};
  return {};
}

Member member(TensorInfo* t, std::string_view k) {
  if (k == "name") return {&t->Name, "name"};
  if (k == "shape") return {&t->Shape, "shape"};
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
    if (auto* p = std::get_if<header*>(&slot)) {
      **p = header{};
      rec = *p;
    } else if (auto* p = std::get_if<features::Spec*>(&slot)) {
      **p = features::Spec{};
      rec = *p;
    } else if (auto* p = std::get_if<Arch*>(&slot)) {
      **p = Arch{};
      rec = *p;
    } else if (auto* p = std::get_if<std::optional<Rules>*>(&slot)) {
      // A rules object replaces the defaults whole: a missing key reads as 0.
      rec = &(*p)->emplace(Rules{});
    } else if (auto* p = std::get_if<std::optional<CallHead>*>(&slot)) {
      rec = &(*p)->emplace();
    } else if (auto* p = std::get_if<TensorInfo*>(&slot)) {
      **p = TensorInfo{};
      rec = *p;
    } else {
      return typeError(slot, "object");
    }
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
    if (auto* p = std::get_if<std::vector<int64_t>*>(&slot)) {
      list = *p;
    } else if (auto* p = std::get_if<std::vector<float>*>(&slot)) {
      list = *p;
    } else if (auto* p = std::get_if<std::vector<std::string>*>(&slot)) {
      list = *p;
    } else if (auto* p = std::get_if<std::vector<Pair>*>(&slot)) {
      list = *p;
    } else if (auto* p = std::get_if<Pair*>(&slot)) {
      list = *p;
    } else if (auto* p = std::get_if<std::vector<TensorInfo>*>(&slot)) {
      list = *p;
    } else {
      return typeError(slot, "list");
    }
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
    return std::visit(
        Overloaded{[](std::vector<int64_t>* l) -> Slot { return &l->emplace_back(); },
                   [](std::vector<float>* l) -> Slot { return &l->emplace_back(); },
                   [](std::vector<std::string>* l) -> Slot { return &l->emplace_back(); },
                   [](std::vector<Pair>* l) -> Slot { return &l->emplace_back(); },
                   [&](Pair* p) -> Slot {
                     return f.index < 2 ? Slot(&(*p)[f.index]) : Slot(std::monostate{});
                   },
                   [](std::vector<TensorInfo>* l) -> Slot { return &l->emplace_back(); }},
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
            [&](header*) { return v.kind == Scalar::Null ? true : typeError("object", v); },
            [&](features::Spec* p) { return nullAs(v, p, features::Spec{}, "object"); },
            [&](Arch* p) { return nullAs(v, p, Arch{}, "object"); },
            [&](std::optional<Rules>* p) { return nullAs(v, p, std::optional<Rules>{}, "object"); },
            [&](std::optional<CallHead>* p) {
              return nullAs(v, p, std::optional<CallHead>{}, "object");
            },
            [&](TensorInfo* p) { return nullAs(v, p, TensorInfo{}, "object"); },
            [&](std::vector<int64_t>* p) { return nullAs(v, p, std::vector<int64_t>{}, "list"); },
            [&](std::vector<float>* p) { return nullAs(v, p, std::vector<float>{}, "list"); },
            [&](std::vector<std::string>* p) {
              return nullAs(v, p, std::vector<std::string>{}, "list");
            },
            [&](std::vector<Pair>* p) { return nullAs(v, p, std::vector<Pair>{}, "list"); },
            [&](Pair* p) { return nullAs(v, p, Pair{}, "list"); },
            [&](std::vector<TensorInfo>* p) {
              return nullAs(v, p, std::vector<TensorInfo>{}, "list");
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
                   [](bool*) { return "boolean"; }, [](header*) { return "object"; },
                   [](features::Spec*) { return "object"; }, [](Arch*) { return "object"; },
                   [](std::optional<Rules>*) { return "object"; },
                   [](std::optional<CallHead>*) { return "object"; },
                   [](TensorInfo*) { return "object"; }, [](auto) { return "list"; }},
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
